// A program that makes the report its sanitizer build makes, then ends as the program does,
// through Util::forcedExit(0): a thread build races two threads on one counter, an address
// build leaks a block (reported only if the forced exit checks for leaks first).

#include <cstdio>
#include <thread>

#include "common/Process.hpp"

#if defined(__SANITIZE_THREAD__)
#define REPORT_A_RACE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define REPORT_A_RACE 1
#endif
#endif

namespace
{
#ifdef REPORT_A_RACE
int counter = 0;

[[gnu::noinline]] void makeTheReport()
{
    std::thread first([] { ++counter; });
    std::thread second([] { ++counter; });
    first.join();
    second.join();
}
#else
char* volatile block = nullptr;

[[gnu::noinline]] void makeTheReport()
{
    block = new char[4096];
    block[0] = 1;
    block = nullptr;
}
#endif
} // namespace

int main()
{
    makeTheReport();
    std::puts("reported");
    std::fflush(stdout);
    Util::forcedExit(0);
}
