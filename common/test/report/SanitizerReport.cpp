// A program that makes the report its sanitizer build makes, then ends as the program does,
// through Util::forcedExit(0): an address build leaks a block (reported only if the forced
// exit checks for leaks first), a thread build races two threads on one counter.

#include <cstdio>
#include <thread>

#include "common/Process.hpp"

namespace
{
char* volatile block = nullptr;
int counter = 0;

[[gnu::noinline]] void leakABlock()
{
    block = new char[4096];
    block[0] = 1;
    block = nullptr;
}

[[gnu::noinline]] void raceOnACounter()
{
    std::thread first([] { ++counter; });
    std::thread second([] { ++counter; });
    first.join();
    second.join();
}
} // namespace

int main()
{
#if defined(__SANITIZE_THREAD__)
    raceOnACounter();
#else
    leakABlock();
#endif
    std::printf("counter %d\n", counter);
    std::fflush(stdout);
    Util::forcedExit(0);
}
