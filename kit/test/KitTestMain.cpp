// The kit tests' entry. A kit leaves "qvkit_runloop" running, detached, for
// the rest of the process, as the program does; so, like the program, the
// test process ends without running static destructors under that thread.

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(result);
}
