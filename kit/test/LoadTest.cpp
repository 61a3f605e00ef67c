// A view's "load" over the kit's connection, against the stand-in core.

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test/LogCapture.hpp"
#include "kit/Kit.hpp"
#include "kit/test/DocumentKit.hpp"
#include "kit/test/TestOffice.hpp"
#include "platform/processenv/ProcessEnvironment.hpp"
#include "platform/processenv/test/EnvironmentTable.hpp"

namespace
{
// Works only once an office is loaded, so the tests call it after making their DocumentKit. The
// returned pointer is not owned; it stays usable because the process keeps the office after the
// temporary shared pointer is gone.
OfficeCoreTesting* officeTesting() { return testingOf(getSharedOffice().get()); }

/// The shared office serves every test of the process: its calls are counted from here on.
void countCallsFromHere() { officeTesting()->clearCalls(); }

/// The options text of the core's last documentLoad.
std::string lastLoadOptions()
{
    // Later calls overwrite earlier ones, so the last documentLoad wins. If none was recorded with
    // two arguments, the placeholder shows up in the failed comparison.
    std::string options = "<none>";
    for (const CoreCall& call : officeTesting()->calls())
        if (call.name == "documentLoad" && call.args.size() == 2)
            options = call.args[1];
    return options;
}

std::vector<std::string> keywords(const std::vector<std::string>& replies)
{
    std::vector<std::string> result;
    // "loaded: viewid=0 views=1" becomes "loaded:". For a reply without a colon, find gives npos,
    // adding 1 wraps it to 0, and the result is an empty string that the tests' filters drop.
    for (const std::string& reply : replies)
        result.push_back(reply.substr(0, reply.find(':') + 1));
    return result;
}
} // namespace

TEST(LoadTest, FirstAndSecondViews)
{
    DocumentKit kit(0x120, "a.odt", "hello\n");
    countCallsFromHere();
    kit.load("s1", "lang=en");
    const std::vector<std::string> first = kit.repliesUntil("s1", "loaded:");
    EXPECT_EQ("loaded: viewid=0 views=1 isfirst=true", first.back());
    std::vector<std::string> order = keywords(first);
    // Other replies may come in between, so only these four kinds are kept and their order is
    // compared. The view's status and editor have to arrive before it is told that it is loaded.
    std::erase_if(order, [](const std::string& k) { return k != "loadtiming:" && k != "status:" && k != "editor:" && k != "loaded:"; });
    EXPECT_EQ((std::vector<std::string>{ "loadtiming:", "status:", "editor:", "loaded:" }), order);
    // The short "en" reaches the core as "en-US". The comma in front is the separator after the
    // filter options, of which this load has none.
    EXPECT_EQ(",Language=en-US", lastLoadOptions());

    kit.load("s2");
    const std::string second = kit.repliesUntil("s2", "loaded:").back();
    EXPECT_TRUE(second.starts_with("loaded: viewid=")) << second;
    EXPECT_TRUE(second.ends_with(" views=2 isfirst=false")) << second;
    EXPECT_EQ(1u, countCalls(*officeTesting(), "documentLoad")) << "a further view opens no file";
}

TEST(LoadTest, SyntaxAndFailedLoading)
{
    DocumentKit kit(0x121, "a.odt", "hello\n");
    kit.session("s1");
    // Sent as a raw line with no arguments at all, which has to be answered as a syntax error
    // before any file is opened.
    kit.send("child-s1 load");
    EXPECT_EQ("error: cmd=load kind=syntax", kit.resultOf("s1"));

    // The file is removed after the kit was set up for it, so the command is well formed and it is
    // the core's loading that fails.
    std::filesystem::remove(kit.path());
    kit.load("s2");
    const std::string failed = kit.resultOf("s2");
    const std::string head = "error: cmd=load kind=faileddocloading errordetail=";
    EXPECT_TRUE(failed.starts_with(head)) << failed;
    EXPECT_EQ(std::string::npos, failed.find(' ', head.size())) << "the detail is percent-encoded: " << failed;
}

TEST(LoadTest, PasswordProtectedDocument)
{
    DocumentKit kit(0x123, "p.odt", "%%password: x\nsecret\n");
    kit.load("s1");
    EXPECT_EQ("error: cmd=load kind=passwordrequired:to-view", kit.resultOf("s1"));
    kit.load("s2", "password=y");
    EXPECT_EQ("error: cmd=load kind=wrongpassword", kit.resultOf("s2"));
    kit.load("s3", "password=x");
    EXPECT_TRUE(kit.resultOf("s3").ends_with("views=1 isfirst=true")) << "a failed first load leaves no document";

    // The document is open by now, but a further view still has to give the password itself: a
    // missing one and a wrong one are told apart just as for the first view. The refused s4 and s5
    // are not counted, so s6 makes two views.
    kit.load("s4");
    EXPECT_EQ("error: cmd=load kind=passwordrequired:to-view", kit.resultOf("s4"));
    kit.load("s5", "password=X");
    EXPECT_EQ("error: cmd=load kind=wrongpassword", kit.resultOf("s5")) << "compared exactly";
    kit.load("s6", "password=x");
    EXPECT_TRUE(kit.resultOf("s6").ends_with("views=2 isfirst=false"));
}

TEST(LoadTest, LoadOptionsReachTheCore)
{
    LogCapture capture("warning");
    DocumentKit kit(0x124, "a.odt", "hello\n");
    countCallsFromHere();
    // The filter options decode to "Language=de,Foo=1,,Language=". Both Language entries and the
    // empty one are dropped, which leaves Foo=1, and lang=fr supplies the only language.
    kit.load("s1", "infilterOptions=Language%3Dde%2CFoo%3D1%2C%2CLanguage%3D lang=fr readonly=1 "
                   "enableMacrosExecution=true timezone=a,b originaldocumenturl=file:///x,y batch=true");
    EXPECT_TRUE(kit.resultOf("s1").starts_with("loaded:"));
    // The options follow a fixed order and not the request's: batch was sent last but stands
    // before the macro option. Macros were asked for, yet false is passed on. The comma in the
    // original URL becomes %2C, since a bare one would begin a new option; the time zone with a
    // comma is left out altogether.
    EXPECT_EQ("Foo=1,Language=fr,Batch=true,EnableMacrosExecution=false,OriginalDocumentUrl=file:///x%2Cy",
              lastLoadOptions());
    EXPECT_TRUE(capture.contains("Ignoring the [Timezone] load option, its value holds a comma"));
    // readonly=1 does not appear among the core's load options; it is applied to the view by a
    // call of its own.
    EXPECT_EQ(1u, countCalls(*officeTesting(), "setViewReadOnlyFlag"));
}

TEST(LoadTest, CertificateFolderIsTheDocumentsOwn)
{
    namespace Env = Platform::ProcessEnvironment;
    // Starts from a value that belongs to neither document, so that a load which leaves the
    // variable alone is noticed.
    Env::set("OV_CERTIFICATE_AUTHORITY_PATH", "/stale/anchors");
    {
        DocumentKit kit(0x125, "a.odt", "hello\n");
        // The folder is looked up as the document's path with ".certs" added, so it has to exist
        // before the load.
        std::filesystem::create_directory(kit.path() + ".certs");
        kit.load("s1");
        EXPECT_TRUE(kit.resultOf("s1").starts_with("loaded:"));
        EXPECT_EQ(kit.path() + ".certs", Env::get("OV_CERTIFICATE_AUTHORITY_PATH"));
    }
    {
        // This document has no such folder, and the one set for the document before must not carry
        // over to it.
        DocumentKit kit(0x126, "b.odt", "hello\n");
        kit.load("s1");
        EXPECT_TRUE(kit.resultOf("s1").starts_with("loaded:"));
        EXPECT_EQ("", Env::get("OV_CERTIFICATE_AUTHORITY_PATH")) << "no folder, no trust anchors";
    }
}

// Every load writes the certificate variable while other threads read the environment without
// the program's lock, as the TLS library does through the C library's getenv. Loads with and
// without a folder of their own, in turns, beside such a reader: the table stays where it is
// with as many entries, and getenv always finds the variable, set since start-up. The reader
// looks all the time, and once more after each load before the next begins.
TEST(LoadTest, CertificateFolderLoadsKeepTheEnvironmentTable)
{
    namespace Env = Platform::ProcessEnvironment;
    // Puts the variable into the table before the first walk. The loads then change an entry that
    // exists, and the number of entries can be compared with the one at the start.
    setupKitStartUpEnvironment();
    const EnvironmentTable::Walk start = EnvironmentTable::walk(CertificateAuthorityVariable);
    ASSERT_TRUE(start.found);

    std::mutex mutex;
    std::condition_variable stepped;
    // requested counts the walks the test has asked for, and served is the latest request that a
    // finished walk answers. These two, done and faults are shared with the reader and guarded by
    // the mutex.
    unsigned requested = 0;
    unsigned served = 0;
    bool done = false;
    std::vector<std::string> faults; // what the reader saw go wrong, first ones only
    std::thread reader(
        [&]
        {
            for (;;)
            {
                unsigned request = 0;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (done)
                        return;
                    // Copied before the walk begins, so a walk already under way when a request
                    // arrives cannot count as its answer. If requested goes from 1 to 2 during a
                    // walk, that walk still sets served to 1 and the test waits for the next.
                    request = requested;
                }
                // Walked without holding the mutex, so that it can overlap a load's write to the
                // variable.
                const EnvironmentTable::Walk seen = EnvironmentTable::walk(CertificateAuthorityVariable);
                std::string fault;
                if (seen.table != start.table)
                    fault = "the table moved";
                else if (seen.count != start.count)
                    fault = std::to_string(seen.count) + " entries instead of " + std::to_string(start.count);
                else if (!seen.found)
                    fault = "the variable was missing";
                std::lock_guard<std::mutex> lock(mutex);
                if (!fault.empty() && faults.size() < 5)
                    faults.push_back(fault);
                served = request;
                stepped.notify_all();
            }
        });

    for (unsigned round = 0; round < 8; ++round)
    {
        // Even rounds have a folder and odd ones have none, so over the eight rounds the value
        // switches back and forth between a path and no folder.
        const bool ownFolder = round % 2 == 0;
        DocumentKit kit(0x140 + round, "t.odt", "hello\n");
        if (ownFolder)
            std::filesystem::create_directory(kit.path() + ".certs");
        kit.load("s1");
        EXPECT_TRUE(kit.resultOf("s1").starts_with("loaded:")) << round;
        EXPECT_EQ(ownFolder ? kit.path() + ".certs" : "", Env::get(CertificateAuthorityVariable)) << round;
        std::unique_lock<std::mutex> lock(mutex);
        const unsigned request = ++requested;
        // Holds the next load back until a walk begun after this one has finished, so a lasting
        // change to the table is seen in the round that made it.
        stepped.wait(lock, [&] { return served >= request; });
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    // The reader leaves at its next turn after done is set. Once it has been joined, faults has no
    // other user and is read without the lock.
    reader.join();
    EXPECT_EQ(std::vector<std::string>(), faults);
}

TEST(LoadTest, RequestedPartOfAPresentation)
{
    // The form feeds divide the text into three parts, so index 2 exists. The requested number is
    // first used to look up the part's id and then to switch to it.
    DocumentKit kit(0x127, "a.odp", "one\n\f\ntwo\n\f\nthree\n");
    countCallsFromHere();
    kit.load("s1", "part=2");
    EXPECT_TRUE(kit.resultOf("s1").starts_with("loaded:"));
    EXPECT_EQ(1u, countCalls(*officeTesting(), "partIdAtIndex", "2"));
    EXPECT_EQ(1u, countCalls(*officeTesting(), "changePart", "2"));
}

TEST(LoadTest, TemplateDocumentIsRenamedAndSavedOnce)
{
    DocumentKit kit(0x128, "new.odt", "from template\n");
    countCallsFromHere();
    kit.load("s1", "template=file:///templates/letter.ott");
    const std::vector<std::string> replies = kit.repliesUntil("s1", "loaded:");
    EXPECT_TRUE(replies.back().starts_with("loaded:")) << replies.back();
    // Taking the last three characters off the path and adding "ott" turns new.odt into new.ott,
    // the name the file has to be found under after the load.
    EXPECT_TRUE(std::filesystem::exists(kit.path().substr(0, kit.path().size() - 3) + "ott"));
    EXPECT_EQ(1u, countCalls(*officeTesting(), "saveAs", kit.url())) << "saved under its own name, owned";
}

TEST(LoadTest, DocumentWithAPasswordToModify)
{
    // Here the first line protects only changes. Neither view gives a password, yet both are
    // loaded, and each is told of the protection before its status.
    DocumentKit kit(0x129, "m.odt", "%%password-to-modify: m\nlocked\n");
    kit.load("s1");
    std::vector<std::string> order = keywords(kit.repliesUntil("s1", "loaded:"));
    std::erase_if(order, [](const std::string& k) { return k != "haspasswordtomodify:" && k != "status:" && k != "loaded:"; });
    EXPECT_EQ((std::vector<std::string>{ "haspasswordtomodify:", "status:", "loaded:" }), order);

    // The password gates editing, not viewing: a further view joins as the first did.
    kit.load("s2");
    order = keywords(kit.repliesUntil("s2", "loaded:"));
    std::erase_if(order, [](const std::string& k) { return k != "haspasswordtomodify:" && k != "status:" && k != "loaded:"; });
    EXPECT_EQ((std::vector<std::string>{ "haspasswordtomodify:", "status:", "loaded:" }), order);
}
