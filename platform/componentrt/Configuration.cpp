#include "platform/componentrt/StandInContext.hpp"

namespace componentrt
{
void addConfigurationProvider(StandInContext&) {}
} // namespace componentrt
