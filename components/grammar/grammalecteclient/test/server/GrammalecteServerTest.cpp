// Against the Grammalecte server of the grammalecte-cli package, which the install step installs:
// a missing or failing server fails the test.
#include "LoopbackServer.hpp"

#include "platform/componentrt/Beans.hpp"
#include "platform/componentrt/ComponentContext.hpp"
#include "platform/componentrt/ComponentLibrary.hpp"
#include "platform/componentrt/Configuration.hpp"
#include "platform/componentrt/Linguistic2.hpp"
#include "platform/componentrt/LinguisticHttp.hpp"

#include <Poco/Net/ServerSocket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using componentrt::test::LoopbackServer;
using componentrt::test::Reply;
using componentrt::test::SeenRequest;
using namespace zvq::uno;
using com::kelt::varn::beans::XPropertyAccess;
using com::kelt::varn::lang::Locale;
using rtl::OUString;
namespace linguistic2 = com::kelt::varn::linguistic2;

// POSIX leaves this declaration to the program; it is passed on so that the server inherits the
// test's environment.
extern char** environ;

namespace
{
// An absolute path, since posix_spawn does not search PATH.
constexpr char Program[] = "/usr/bin/grammalecte-server";
constexpr char16_t Node[] = u"/org.quenor.Office.Linguistic/GrammarChecking/Grammalecte/";
const Locale French{u"fr", u"FR", u""};

// Binding to port 0 lets the system choose a port. The probe socket closes on return, which leaves
// the number for the server to bind.
unsigned short freePort()
{
    Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
    return probe.address().port();
}

// The server on a free port, up once its options answer. It runs in a process group of its own
// because its worker processes outlive its main process; the destructor ends the whole group.
class GrammalecteServer
{
public:
    GrammalecteServer() : port(freePort())
    {
        const std::string portText = std::to_string(port);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // With group 0 the child leads a new group whose id is its own pid, so signals sent to
        // -m_pid reach its workers but not the test.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const char* argv[] = {Program, "-ht", "127.0.0.1", "-p", portText.c_str(), nullptr};
        // posix_spawn returns an error number instead of setting -1. A pid of 0 then means that
        // nothing is running, and stop relies on it: kill with -0 would signal the test's own
        // group.
        if (posix_spawn(&m_pid, Program, &actions, &attributes, const_cast<char**>(argv), environ) != 0)
            m_pid = 0;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        up = m_pid != 0 && waitUntilUp();
    }
    ~GrammalecteServer() { stop(); }

    void stop()
    {
        if (m_pid == 0)
            return;
        kill(-m_pid, SIGTERM);
        // The main process must be reaped before the loop below, because as a zombie it would
        // still count as a group member and the loop would run to its deadline.
        waitpid(m_pid, nullptr, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Signal 0 only asks whether the group still has members. Workers get up to ten seconds to
        // end by themselves, and whatever is left is then killed.
        while (kill(-m_pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(-m_pid, SIGKILL);
        // Makes a second call do nothing, as the test stops the server itself and the destructor
        // calls this again.
        m_pid = 0;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

    const unsigned short port;
    bool up = false;

private:
    bool waitUntilUp() const
    {
        linguistic::http::Request probe;
        probe.url = OUString::fromUtf8(url() + "/get_options/fr");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (linguistic::http::get(probe).status == 200)
                return warmUp();
            // Gives up at once if the process has already exited, instead of polling for the rest
            // of the thirty seconds.
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The first check loads the grammar engine, which on a busy machine takes longer than the
    // checker waits for an answer; one check here, without that limit, does it beforehand.
    bool warmUp() const
    {
        linguistic::http::Request check;
        check.url = OUString::fromUtf8(url() + "/gc_text/fr");
        check.body = "text=Bonjour.";
        check.contentType = "application/x-www-form-urlencoded";
        check.timeout = 60;
        return linguistic::http::post(check).status == 200;
    }

    pid_t m_pid = 0;
};

void configure(std::initializer_list<std::pair<std::u16string, Any>> values)
{
    auto batch = comphelper::ConfigurationChanges::create();
    for (const auto& [key, value] : values)
        comphelper::detail::ConfigurationWrapper::get().setPropertyValue(batch, std::u16string(Node) + key, value);
    batch->commit();
}

// Sets 35 of the 38 options in one commit; html, latex and md are left as they are.
void setAllOptions(bool on)
{
    auto batch = comphelper::ConfigurationChanges::create();
    for (const char* option : {"typo", "apos", "eepi", "esp", "tab", "nbsp", "unit", "tu", "maj", "minis", "num", "nf",
                               "virg", "poncfin", "ocr", "chim", "liga", "mapos", "conf", "loc", "gn", "infi",
                               "conj", "ppas", "imp", "inte", "vmode", "bs", "pleo", "eleu", "neg", "redon1",
                               "redon2", "date", "mc"})
        comphelper::detail::ConfigurationWrapper::get().setPropertyValue(
            batch, std::u16string(Node) + u"Options/" + std::u16string(OUString::createFromAscii(option).view()),
            Any(on));
    batch->commit();
}

sal_Int32 colourOf(const linguistic2::SingleProofreadingError& error)
{
    for (const auto& property : error.Properties)
        if (property.Name == u"LineColor")
            return property.Value.get<sal_Int32>();
    // No colour is negative, so a missing property cannot match an expected one.
    return -1;
}
} // namespace

TEST(GrammalecteServerTest, ChecksFrenchThroughTheComponent)
{
    ASSERT_EQ(access(Program, X_OK), 0) << Program << " is not installed (Debian package grammalecte-cli)";
    GrammalecteServer server;
    ASSERT_TRUE(server.up) << Program << " did not start on port " << server.port;

    componentrt::ComponentLibrary library(GRAMMALECTECLIENT_LIBRARY);
    // Creates the checker through the library's exported factory function and uses it only through
    // its interfaces, so loading and the factory are tested too.
    Reference<linguistic2::XProofreader> checker(
        library.create("lingucomponent_Grammalecte_get_implementation", comphelper::getProcessComponentContext()),
        UNO_QUERY_THROW);
    configure({{u"BaseURL", Any(OUString::fromUtf8(server.url()))}, {u"IsEnabled", Any(true)}});
    setAllOptions(true);

    // The second line starts at 9 and the clef takes two units, which puts "chat" at 21; counted
    // in code points it would be at 20.
    const OUString text(u"Bonjour.\nLe \U0001D11E : les chat sont noirs.");
    const auto check = [&](const OUString& paragraph) {
        return checker->proofreadParagraph(u"doc", paragraph, French, 0, 1, {}).Errors;
    };
    auto errors = check(text);
    bool chat = false;
    bool typography = false;
    for (const auto& error : errors)
    {
        if (error.ErrorStart == 21 && error.ErrorLength == 4)
        {
            chat = true;
            EXPECT_EQ(0xD16820, colourOf(error));
            const auto& suggestions = error.Suggestions;
            EXPECT_NE(suggestions.end(), std::find(suggestions.begin(), suggestions.end(), OUString(u"chats")));
        }
        typography = typography || colourOf(error) == 0x0000FF;
        EXPECT_GE(error.ErrorStart, 0);
        EXPECT_LE(error.ErrorStart + error.ErrorLength, text.getLength());
    }
    EXPECT_TRUE(chat);
    EXPECT_TRUE(typography);

    // The server ends a line at a lone CR as at LF: the agreement error stays on "chat".
    bool placed = false;
    // "chat" is at offset 4 of the second line, which starts at 4, hence 8. If only LF ended a
    // line, the second line would start at 22 and the error would land at 26, still inside the
    // text, so only the exact position shows the mistake.
    for (const auto& error : check(u"Un.\rLes chat sont la.\nIl fait beau."))
    {
        const auto& suggestions = error.Suggestions;
        if (std::find(suggestions.begin(), suggestions.end(), OUString(u"chats")) == suggestions.end())
            continue;
        EXPECT_EQ(8, error.ErrorStart);
        EXPECT_EQ(4, error.ErrorLength);
        placed = true;
    }
    // Needed because the checks inside the loop are skipped when no error suggests "chats".
    EXPECT_TRUE(placed);

    setAllOptions(false);
    // The same text gave errors before, so this shows that the options reach the server and that
    // the earlier answer is no longer taken from the cache.
    EXPECT_EQ(0, check(text).getLength());

    const auto properties = Reference<XPropertyAccess>(checker, UNO_QUERY_THROW)->getPropertyValues();
    ASSERT_EQ(1, properties.getLength());
    EXPECT_EQ(u"IsReachable", properties[0].Name.view());
    EXPECT_EQ(Any(true), properties[0].Value);

    // Once the server is gone the checker stops asking until the settings change.
    setAllOptions(true);
    server.stop();
    EXPECT_EQ(0, check(text).getLength());
    // Would answer any check with one error, so an empty result can only mean that the checker did
    // not ask.
    LoopbackServer standIn(
        [](const SeenRequest&) {
            return Reply{200, R"({"error":"","data":[{"iParagraph":1,"lGrammarErrors":[{"nStart":0,"nEnd":1}]}]})"};
        },
        nullptr, server.port);
    // A text not checked before, so the cache cannot explain the empty result.
    EXPECT_EQ(0, check(u"Autre texte.").getLength());
    EXPECT_EQ(0u, standIn.hits());
    // IsEnabled was already true: committing a setting is enough to make the checker ask again,
    // even when the value stays the same.
    configure({{u"IsEnabled", Any(true)}});
    EXPECT_EQ(1, check(u"Autre texte.").getLength());
    EXPECT_EQ(1u, standIn.hits());

    // Releases the checker before its settings are reset and before the library object goes out of
    // scope.
    checker.clear();
    componentrt::resetConfiguration();
}
