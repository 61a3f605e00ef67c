/*
 * Starts servers inside the test process and checks what start-up does with its settings:
 * environment, jail roots, polls, limits, log lines and resolved paths. A test typically builds a
 * TestServer with overriding settings, calls start(), then reads MIRLWSD's static members or the
 * disk. The jail root tests also need other processes: endedProcess supplies an id nobody uses,
 * and OtherRun a child that holds a root's lock until it is told to stop. Tests that start one
 * server after another reset the configuration in between.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/Util/OptionException.h>

#include "common/Process.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"
#include "kit/HostHooks.hpp"
#include "platform/processenv/test/EnvironmentTable.hpp"
#include "wsd/JailRoots.hpp"
#include "wsd/test/ServerFixture.hpp"

namespace
{
// The placeholder keeps a missing variable apart from one that is set but empty; building a
// std::string from a null pointer would be undefined.
std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "<unset>";
}

std::string programFolder()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + '/';
}

/// Collects what is written to standard error while it lives.
class StderrCapture
{
public:
    // Swaps the buffer of std::cerr only: text written through C's stderr or straight to
    // descriptor 2 is not collected.
    StderrCapture()
        : _old(std::cerr.rdbuf(_text.rdbuf()))
    {
    }
    // Runs before the members are destroyed, so std::cerr is never left pointing at the buffer of
    // a dead _text.
    ~StderrCapture() { std::cerr.rdbuf(_old); }
    std::string text() const { return _text.str(); }

private:
    // Must stay declared before _old, whose initializer already uses this stream's buffer: members
    // are built in order of declaration.
    std::ostringstream _text;
    std::streambuf* _old;
};
} // namespace

TEST_F(ServerStartTest, BuiltInConfiguration)
{
    // A leftover value that start-up has to set back to 0, as checked below.
    MIRLWSD::NumConnections = 7;
    const EnvironmentTable::Shape environment = EnvironmentTable::shape();
    TestServer server;
    server.start();
    // Other threads read the environment without the program's lock: main sets the core's
    // variables before any thread starts, and start-up on "app" writes none.
    EXPECT_EQ(environment, EnvironmentTable::shape());
    EXPECT_EQ(env("DISABLE_REDLINE"), "<unset>");

    MIRLWSD::setCoreEnvironment();
    EXPECT_EQ(env("DISABLE_REDLINE"), "1");
    EXPECT_EQ(env("MIRL_CTL_NUMERALS"), "<unset>");
    for (const char* name : {"SAL_DISABLE_OPENCL", "SAL_DISABLE_PRINTERLIST", "SAL_DISABLE_DEFAULTPRINTER",
                             "SAL_DISABLE_FSYNC", "SAL_CONFIG_STATICIZE"})
        EXPECT_EQ(env(name), "true") << name;
    EXPECT_EQ(env("KIT_HELP_URL"), "");

    EXPECT_EQ(Util::getApplicationPath(), programFolder());
    // The folder is named by process id, a hyphen and 16 hexadecimal digits, such as
    // jails/1234-0123456789ABCDEF/.
    const std::regex root(programFolder() + "jails/" + std::to_string(Util::getProcessId()) + "-[0-9A-F]{16}/");
    EXPECT_TRUE(std::regex_match(MIRLWSD::ChildRoot, root)) << MIRLWSD::ChildRoot;
    EXPECT_EQ(getJailDocRoot(), MIRLWSD::ChildRoot + "jail/tmp/user/docs/");
    EXPECT_TRUE(std::filesystem::is_directory(getJailDocRoot()));

    EXPECT_EQ(MIRLWSD::MaxConnections, 100u);
    EXPECT_EQ(MIRLWSD::MaxDocuments, 100u);
    EXPECT_EQ(MIRLWSD::NumConnections, 0u);
    EXPECT_FALSE(MIRLWSD::TraceWriter);

    ASSERT_TRUE(MIRLWSD::WebServerPoll && MIRLWSD::PrisonerPoll && MIRLWSD::Server);
    EXPECT_EQ(MIRLWSD::getWebServerPoll(), MIRLWSD::WebServerPoll);
    EXPECT_EQ(MIRLWSD::WebServerPoll->name(), "websrv_poll");
    EXPECT_EQ(MIRLWSD::PrisonerPoll->name(), "prisoner_poll");
    EXPECT_EQ(MIRLWSD::Server->getAcceptPoll().name(), "accept_poll");
    // start() only builds the polls; their threads must not run yet.
    EXPECT_FALSE(MIRLWSD::WebServerPoll->isAlive());
    EXPECT_FALSE(MIRLWSD::PrisonerPoll->isAlive());
    EXPECT_FALSE(MIRLWSD::Server->getAcceptPoll().isAlive());
}

TEST_F(ServerStartTest, JailRootDiffersBetweenRuns)
{
    std::string first;
    {
        TestServer server;
        server.start();
        first = MIRLWSD::ChildRoot;
    }
    ConfigUtil::initialize(nullptr);
    TestServer server;
    server.start();
    // Both servers ran in one process and share its id, so only the digits after the hyphen can
    // differ.
    EXPECT_NE(first, MIRLWSD::ChildRoot);
}

TEST_F(ServerStartTest, JailRootKeepsATrailingSlash)
{
    TempDirectory dir;
    TestServer server({{"child_root_path", dir.path() + "/jails/"}});
    server.start();
    // The process id must follow the given slash directly, with no second slash put between.
    EXPECT_TRUE(MIRLWSD::ChildRoot.starts_with(dir.path() + "/jails/" + std::to_string(Util::getProcessId()) + '-'))
        << MIRLWSD::ChildRoot;
}

namespace
{
/// The id of a process that has ended and been reaped.
pid_t endedProcess()
{
    // The child must be reaped as well as ended, since a zombie keeps its id and still looks alive
    // to kill(pid, 0). _exit leaves out the exit handlers and buffered output copied from the
    // test.
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

/// A run of another process that holds root as start-up does, in a pid
/// namespace of its own where the machine allows one (as a container sharing
/// the folder of roots runs), until released; its root is then left as a
/// killed run leaves it.
class OtherRun
{
public:
    explicit OtherRun(const std::string& root)
    {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            return;
        _pid = ::fork();
        if (_pid == 0)
        {
            ::close(ready[0]);
            ::close(release[1]);
            // The first process of the new namespace does the run; its parent waits for it.
            if (::unshare(CLONE_NEWPID) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0)
            {
                // unshare moves only later children into the new pid namespace, not its caller, so
                // a second fork is needed to get inside.
                const pid_t run = ::fork();
                if (run != 0)
                {
                    // The outer process lasts as long as the run inside, so when end() has reaped
                    // _pid the run is gone too, and its lock with it.
                    int status = 0;
                    ::_exit(run > 0 && ::waitpid(run, &status, 0) == run && WIFEXITED(status) ? WEXITSTATUS(status)
                                                                                              : 1);
                }
            }
            // The first process of a pid namespace sees itself as 1. Any other id means that
            // unshare was refused and the run shares the test's namespace; it takes the lock all
            // the same.
            const char answer[2] = {JailRoots::holdRun(root) ? '1' : '0', ::getpid() == 1 ? 'n' : 'p'};
            if (::write(ready[1], answer, 2) != 2)
                ::_exit(1);
            char byte;
            // Blocks until the last write end of the pipe is closed. The child closed its own copy
            // above, so the test ends the wait by closing _release, or by dying.
            while (::read(release[0], &byte, 1) > 0)
            {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        _release = release[1];
        char answer[2] = {};
        // Waits until the child has tried to take the lock. With the test's copy of the write end
        // closed, a child that dies without answering gives end of file, and both flags stay
        // false.
        _held = _pid > 0 && ::read(ready[0], answer, 2) == 2 && answer[0] == '1';
        _ownNamespace = answer[1] == 'n';
        ::close(ready[0]);
    }
    ~OtherRun() { end(); }

    bool held() const { return _held; }
    bool inOwnNamespace() const { return _ownNamespace; }

    /// Ends the run as a kill would: its root stays, its lock goes.
    void end()
    {
        // The pipe is closed first, or waitpid would wait forever for a child still blocked in its
        // read. Resetting both members to -1 lets the destructor call this again after a test did.
        if (_release >= 0)
            ::close(_release);
        _release = -1;
        if (_pid > 0)
            ::waitpid(_pid, nullptr, 0);
        _pid = -1;
    }

private:
    pid_t _pid = -1;
    int _release = -1;
    bool _held = false;
    bool _ownNamespace = false;
};

void putDocument(const std::string& root)
{
    // The same place below the root that getJailDocRoot() names for a running server.
    std::filesystem::create_directories(root + "/jail/tmp/user/docs");
    std::ofstream(root + "/jail/tmp/user/docs/clipboard.t1") << "content";
}
} // namespace

// A run that was killed leaves its root, with document content in it, to the next run.
TEST_F(ServerStartTest, StartUpRemovesTheRootsOfEndedRuns)
{
    TempDirectory dir;
    const std::string jails = dir.path() + "/jails/";
    const std::string ended = jails + std::to_string(endedProcess()) + "-0123456789ABCDEF";
    // The temporary takes the lock and gives it up again, which marks this root as one whose run
    // has ended.
    OtherRun(ended + '/').end();
    const std::string running = jails + std::to_string(::getppid()) + "-0123456789ABCDEF";
    const std::string other = jails + "notes";
    // A root of a build that took no lock: whether its run lives is not known.
    const std::string unlocked = jails + std::to_string(endedProcess()) + "-00112233445566778";
    for (const std::string& root : {ended, running, other, unlocked})
        putDocument(root);
    // Named like the root of an ended run, but it leads back to the test's own folder: a removal
    // that followed it would delete everything the checks below look for.
    std::filesystem::create_directory_symlink(dir.path(), jails + std::to_string(endedProcess()) + "-FEDCBA9876543210");

    LogCapture capture("information");
    TestServer server({{"child_root_path", jails}});
    server.start();
    EXPECT_FALSE(std::filesystem::exists(ended));
    EXPECT_TRUE(capture.contains("Removed the jail root of an ended run [" + ended + "]"));
    for (const std::string& root : {running, other, unlocked})
        EXPECT_TRUE(std::filesystem::exists(root + "/jail/tmp/user/docs/clipboard.t1")) << root;
    EXPECT_TRUE(std::filesystem::is_directory(MIRLWSD::ChildRoot));
    EXPECT_TRUE(std::filesystem::exists(MIRLWSD::ChildRoot + "run.lock"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/jails"));
}

// A run in another pid namespace names its root with an id that means nothing
// here (here that id has ended): only its lock tells that it lives.
TEST_F(ServerStartTest, StartUpKeepsTheRootOfALiveRunWhateverItsId)
{
    TempDirectory dir;
    const std::string jails = dir.path() + "/jails/";
    const std::string live = jails + std::to_string(endedProcess()) + "-0123456789ABCDEF";
    OtherRun run(live + '/');
    ASSERT_TRUE(run.held());
    // Recorded and not asserted, because a machine may forbid new namespaces; the lock must
    // protect the root in either case.
    RecordProperty("other_run_in_own_pid_namespace", run.inOwnNamespace() ? "yes" : "no");
    putDocument(live);
    {
        TestServer server({{"child_root_path", jails}});
        server.start();
        EXPECT_TRUE(std::filesystem::exists(live + "/jail/tmp/user/docs/clipboard.t1"));
    }

    // Root and name stay as they were and only the lock goes, so the removal below shows that the
    // lock decides.
    run.end();
    ConfigUtil::initialize(nullptr);
    LogCapture capture("information");
    TestServer server({{"child_root_path", jails}});
    server.start();
    EXPECT_FALSE(std::filesystem::exists(live));
    EXPECT_TRUE(capture.contains("Removed the jail root of an ended run [" + live + "]"));
}

TEST_F(ServerStartTest, CtlNumerals)
{
    struct Case
    {
        std::string value;
        std::string expectedEnv;
        std::string expectedLine;
    };
    const Case cases[] = {
        {"hindi", "hindi", " INF  MIRL_CTL_NUMERALS set to [hindi]|"},
        {"system", "system", " INF  MIRL_CTL_NUMERALS set to [system]|"},
        {"context", "context", " INF  MIRL_CTL_NUMERALS set to [context]|"},
        {"arabic", "<unset>", ""},
        {"Hindi", "<unset>",
         " ERR  Invalid per_document.ctl_numerals value [Hindi], expected one of: arabic, hindi, system, context. "
         "Using arabic.|"},
    };
    for (const Case& c : cases)
    {
        ::unsetenv("MIRL_CTL_NUMERALS");
        // The AutoPtr takes over the new object's first reference, so each round frees its own
        // configuration.
        Poco::AutoPtr<Poco::Util::MapConfiguration> config(new Poco::Util::MapConfiguration);
        config->setString("per_document.ctl_numerals", c.value);
        LogCapture capture("information");
        MIRLWSD::setCoreEnvironment(*config);
        EXPECT_EQ(env("MIRL_CTL_NUMERALS"), c.expectedEnv) << c.value;
        // For arabic neither the variable nor the log may mention the setting, while the misspelt
        // Hindi leaves the variable unset but logs an error.
        if (c.expectedLine.empty())
            EXPECT_FALSE(capture.contains("MIRL_CTL_NUMERALS") || capture.contains("ctl_numerals")) << c.value;
        else
            EXPECT_TRUE(capture.contains(c.expectedLine)) << c.value;
    }
}

TEST_F(ServerStartTest, EmptyPathSettingIsFatal)
{
    struct Case
    {
        std::string key;
        std::string option;
    };
    for (const Case& c : {Case{"sys_template_path", "systemplate"}, Case{"child_root_path", "childroot"}})
    {
        ConfigUtil::initialize(nullptr);
        LogCapture capture("fatal");
        StderrCapture stderrText;
        // A relative path gets the program folder put in front, as ResolveConfigPath shows;
        // switching that off lets the setting reach start-up as written.
        TestServer server({{c.key, ""}, {c.key + "[@relative]", "false"}});
        EXPECT_THAT([&] { server.start(); },
                    testing::Throws<Poco::Util::MissingOptionException>(
                        testing::Property(&Poco::Exception::message, testing::Eq(c.option))));
        const std::string missing = "Missing " + c.key + " config entry.";
        EXPECT_TRUE(capture.contains(" FTL  " + missing + "|")) << c.key;
        // Compared whole, so both lines must come once and in this order: first the configuration
        // key, then the option name carried by the exception.
        EXPECT_EQ(stderrText.text(),
                  missing + "\nFailed to initialize MIRLWSD: Required option not specified: " + c.option + '\n');
        EXPECT_TRUE(capture.contains(" FTL  Failed to initialize MIRLWSD: Required option not specified: " + c.option + "|"));
    }
}

TEST_F(ServerStartTest, ResolveConfigPath)
{
    TestServer server({{"t.empty", ""},
                       {"t.empty[@default]", "fallback"},
                       {"t.abs", "/srv/data"},
                       {"t.abs[@relative]", "true"},
                       {"t.rel", "sub/dir"},
                       {"t.rel[@relative]", "true"},
                       {"t.plain", "sub/dir"},
                       {"t.off", "sub/dir"},
                       {"t.off[@relative]", "false"}});
    server.start();
    EXPECT_THROW(server.resolveConfigPath("t.missing"), Poco::NotFoundException);
    // An empty value gives way to its default attribute, an absolute path ignores the relative
    // attribute, and a path without that attribute is left as it is, just like one with false.
    const std::pair<std::string, std::string> cases[] = {
        {"t.empty", "fallback"},
        {"t.abs", "/srv/data"},
        {"t.rel", programFolder() + "sub/dir"},
        {"t.plain", "sub/dir"},
        {"t.off", "sub/dir"},
    };
    for (const auto& [key, expected] : cases)
        EXPECT_EQ(server.resolveConfigPath(key), expected) << key;
}

TEST_F(ServerStartTest, DurationMinimum)
{
    TestServer server({{"t.low", "-5"}, {"t.ok", "30"}});
    server.start();
    LogCapture capture("warning");
    using std::chrono::seconds;
    EXPECT_EQ(MIRLWSD::getConfigValue<seconds>("t.ok", seconds(100), seconds(0)), seconds(30));
    // The default of 100 is returned although the minimum is 200: the minimum applies to
    // configured values only, and no warning is logged.
    EXPECT_EQ(MIRLWSD::getConfigValue<seconds>("t.missing", seconds(100), seconds(200)), seconds(100));
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(MIRLWSD::getConfigValue<seconds>("t.low", seconds(100), seconds(0)), seconds(0));
    EXPECT_TRUE(capture.contains(
        " WRN  Config value for t.low [-5] is below the required minimum [0] and will be overridden by the minimum|"));
    // The built-in configuration has a value for this key, so the default of 1 passed here is not
    // used.
    EXPECT_EQ(MIRLWSD::getConfigValue<seconds>("per_document.limit_load_secs", seconds(1), seconds(0)),
              seconds(100));
}

TEST_F(ServerStartTest, TraceFilterLoop)
{
    TempDirectory dir;
    const std::string path = dir / "trace.txt";
    {
        // The empty filter at index 0 is skipped without ending the list, so tile.* at 1 still
        // drops the tilecombine message. The gap at index 2 does end it: the filter at 3 is never
        // read, and the status message stays in the trace.
        TestServer server({{"trace[@enable]", "true"},
                           {"trace.path", path},
                           {"trace.path[@compress]", "false"},
                           {"trace.filter.message[0]", ""},
                           {"trace.filter.message[1]", "tile.*"},
                           {"trace.filter.message[3]", "status"}});
        server.start();
        ASSERT_TRUE(MIRLWSD::TraceWriter);
        for (const char* message : {"tilecombine nviewid=0", "status", "key type=input char=97 key=0"})
            MIRLWSD::dumpIncomingTrace("jail", "001", message);
        // Destroying the writer closes the file, so that the lines read below are complete.
        MIRLWSD::TraceWriter.reset();
    }
    std::ifstream file(path);
    std::string line;
    std::vector<std::string> data;
    // The message is what follows the last '>' of a line, so the messages sent above must not
    // contain that character.
    while (std::getline(file, line))
        data.push_back(line.substr(line.rfind('>') + 1));
    EXPECT_EQ(data, (std::vector<std::string>{"status", "key type=input char=97 key=0"}));
}

TEST(ServerOptions, EveryArgumentIsOrdinary)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"mobile"}, std::vector<std::string>{"mobile", "-x", "--daemon"}})
    {
        // Arguments that look like options, such as -x and --daemon, must not reach an option
        // parser, which would throw on names it does not know.
        EXPECT_NO_THROW(TestServer({}, TestServer::Args{args})) << args.size();
    }
}
