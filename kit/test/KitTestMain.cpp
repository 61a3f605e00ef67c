// The kit tests' entry. A kit leaves "qvkit_runloop" running, detached, for
// the rest of the process, as the program does; so, like the program, the
// test process ends without running static destructors under that thread.
// The private jail document root that the tests used is removed at the end.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "kit/HostHooks.hpp"

namespace
{
class JailDocRootCleanup : public testing::Environment
{
public:
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(getJailDocRoot(), ignored);
    }
};
} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new JailDocRootCleanup);
    const int result = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(result);
}
