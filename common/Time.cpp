#include "common/Util.hpp"

namespace Util
{
std::tm* toUtcTime(int64_t seconds, std::tm& result)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    return ::gmtime_r(&t, &result);
}
} // namespace Util
