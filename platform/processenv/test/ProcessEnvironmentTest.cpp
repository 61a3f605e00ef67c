/*
 * Tests the process environment's lock, its plain reads and writes, and the rule that the table
 * keeps its shape once start-up is over. The lock tests use the write and wait hooks to stop a
 * writer halfway and watch a reader meet it, so they depend on no timing. The tests work on one
 * variable in the real environment of the test process, so each must leave it unset and start-up
 * open for the next.
 */
#include "platform/processenv/ProcessEnvironment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

extern char** environ;

namespace
{
namespace Env = Platform::ProcessEnvironment;

constexpr const char* Name = "TARNWICK_ENVIRONMENT_TEST";

/// What a reader saw of the variable: its value, or "-" when unset.
using Reader = std::string (*)();

std::string readByGet() { return Env::get(Name).value_or("-"); }

// The lock is held only while entries makes its copy; the search runs on that copy. The '=' in the
// prefix keeps a longer name with the same beginning from matching.
std::string readByCopy()
{
    const std::string prefix = std::string(Name) + '=';
    for (const std::string& entry : Env::entries())
        if (entry.starts_with(prefix))
            return entry.substr(prefix.size());
    return "-";
}

struct Case
{
    const char* name;
    Reader read;
    bool unsetting; // the writer removes the variable instead of changing it
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The mutex guards the four flags, and changed announces a change to them. The write hook takes
// this mutex while the environment's lock is held, so no thread may call into Env while holding
// it, or the two could deadlock.
class ProcessEnvironmentLock : public ::testing::TestWithParam<Case>
{
protected:
    void TearDown() override
    {
        // The hooks go first: they hold this fixture's address, and the unset below would run the
        // write hook again.
        Env::setWriteHook(nullptr);
        Env::setWaitHook(nullptr);
        Env::unset(Name);
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool writerInside = false;
    bool released = false;
    bool readerWaits = false;
    bool readerDone = false;
};

// A writer held inside the lock keeps a reader waiting, and the reader sees the write whole.
TEST_P(ProcessEnvironmentLock, aReaderWaitsForTheWriter)
{
    const Case& c = GetParam();
    // This must come before the write hook is installed, or the main thread would park in the hook
    // with nobody to release it.
    Env::set(Name, "before");
    Env::setWriteHook(
        [this]
        {
            std::unique_lock<std::mutex> lock(mutex);
            writerInside = true;
            changed.notify_all();
            // The wait gives up the fixture's mutex but not the environment's lock, which the
            // writer keeps until released is set.
            changed.wait(lock, [this] { return released; });
        });
    Env::setWaitHook(
        [this]
        {
            std::lock_guard<std::mutex> lock(mutex);
            readerWaits = true;
            changed.notify_all();
        });

    std::thread writer([&] { c.unsetting ? Env::unset(Name) : Env::set(Name, "after"); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Without this wait the reader could get to the lock before the writer and see the old
        // value.
        changed.wait(lock, [this] { return writerInside; });
    }
    std::string seen;
    std::thread reader(
        [&]
        {
            seen = c.read();
            std::lock_guard<std::mutex> lock(mutex);
            readerDone = true;
            changed.notify_all();
        });
    bool waited = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waiting for either flag keeps the test from hanging if the reader is not held up: it
        // then finishes, readerDone is set and waited stays false.
        changed.wait(lock, [this] { return readerWaits || readerDone; });
        waited = readerWaits && !readerDone;
        released = true;
        changed.notify_all();
    }
    writer.join();
    reader.join();

    EXPECT_TRUE(waited) << "the reader went ahead while the writer held the environment";
    EXPECT_EQ(c.unsetting ? "-" : "after", seen);
}

INSTANTIATE_TEST_SUITE_P(Readers, ProcessEnvironmentLock,
                         ::testing::Values(Case{"GetDuringSet", readByGet, false},
                                           Case{"GetDuringUnset", readByGet, true},
                                           Case{"CopyDuringSet", readByCopy, false},
                                           Case{"CopyDuringUnset", readByCopy, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessEnvironment, readsWhatWasWritten)
{
    Env::set(Name, "");
    EXPECT_EQ(std::optional<std::string>(""), Env::get(Name)) << "set but empty is still set";
    Env::set(Name, "value");
    EXPECT_EQ("value", Env::value(Name));
    const auto entries = Env::entries();
    EXPECT_EQ(1, std::count(entries.begin(), entries.end(), std::string(Name) + "=value"));
    Env::unset(Name);
    EXPECT_EQ(std::nullopt, Env::get(Name));
    EXPECT_EQ("", Env::value(Name));
}
} // namespace

namespace
{
struct AfterStartUpCase
{
    const char* name;
    bool present;                   // the variable is in the table when start-up ends
    bool unsetting;                 // the write removes it instead of setting it to "after"
    std::optional<std::string> end; // the variable afterwards
};

void PrintTo(const AfterStartUpCase& c, std::ostream* os) { *os << c.name; }

class ProcessEnvironmentAfterStartUp : public ::testing::TestWithParam<AfterStartUpCase>
{
protected:
    void TearDown() override
    {
        // Start-up is reopened first, since the unset would otherwise be refused and the variable
        // would stay for later tests.
        Env::reopenStartUp();
        Env::unset(Name);
    }
};

// Once start-up is over, the table stays where it is with as many entries: a value may change,
// a variable is neither added nor removed, and the caller hears of a refused write.
TEST_P(ProcessEnvironmentAfterStartUp, onlyValuesChange)
{
    const AfterStartUpCase& c = GetParam();
    if (c.present)
        Env::set(Name, "before");
    else
        Env::unset(Name);
    Env::endStartUp();
    // Taken after the variable is prepared, because adding it may itself move the table.
    char** const table = environ;
    const std::size_t count = Env::entries().size();

    testing::internal::CaptureStderr();
    c.unsetting ? Env::unset(Name) : Env::set(Name, "after");
    const std::string reported = testing::internal::GetCapturedStderr();

    EXPECT_EQ(table, environ) << "the table moved";
    EXPECT_EQ(count, Env::entries().size());
    EXPECT_EQ(c.end, Env::get(Name));
    // Only a write that went through leaves "after". Removing a present variable ends with
    // "before" and adding one ends with none, so both count as refused, as does removing a
    // variable that was missing anyway.
    const bool refused = c.end != std::optional<std::string>("after");
    EXPECT_EQ(refused, reported.find("caller error") != std::string::npos) << reported;
    if (refused)
    {
        EXPECT_NE(std::string::npos, reported.find(Name)) << reported;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writes, ProcessEnvironmentAfterStartUp,
    ::testing::Values(AfterStartUpCase{"ChangeAValue", true, false, "after"},
                      AfterStartUpCase{"AddAVariable", false, false, std::nullopt},
                      AfterStartUpCase{"RemoveAVariable", true, true, "before"},
                      AfterStartUpCase{"RemoveAMissingVariable", false, true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });
} // namespace
