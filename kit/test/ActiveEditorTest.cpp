/*
 * Checks how a Document picks its active editor from the move counts reported per view, and how a
 * session stores an accepted password for modifying. Each test builds an EditorFixture with three
 * sessions, feeds it reports and then looks at the editor id and at the messages recovered from
 * the captured error log. HandlersTestAccess sets up or reads Document state that the tests need
 * directly, such as the age of a report.
 */
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/AppDocRegistry.hpp"
#include "common/test/LogCapture.hpp"
#include "kit/Document.hpp"
#include "kit/test/SessionFixture.hpp"

struct HandlersTestAccess
{
    static void setCoreDocument(Document& document, std::shared_ptr<TOKitDocument> core, bool passwordToModify)
    {
        document.qvKitDocument = std::move(core);
        document.hasPasswordToModify_ = passwordToModify;
    }
    static std::string passwordToModify(const Document& document)
    {
        // The marker keeps a password that was not stored apart from one that was.
        return document.haveDocPasswordToModify ? document.docPasswordToModify : "(none)";
    }
    static void backdate(Document& document, int viewId, std::chrono::microseconds age)
    {
        document.lastUpdatedAt[viewId] = std::chrono::steady_clock::now() - age;
    }
};

namespace
{
constexpr unsigned AppDocId = 91;

/// A Document without a connection: what it sends shows up in its error log lines.
struct EditorFixture
{
    explicit EditorFixture(unsigned appDocId = AppDocId)
        : capture("error")
    {
        AppDocRegistry::allocate(appDocId);
        document = std::make_shared<Document>(standIn.office, "jailid", "key", "7", "file:///tmp/e.odt", nullptr,
                                              appDocId);
        // Session ids and view ids rise together, so a tie settled by session order can be told
        // from the view that wins.
        for (const auto& [id, view] : { std::pair{ "a", 10 }, std::pair{ "b", 20 }, std::pair{ "c", 30 } })
        {
            document->createSession(id);
            document->getSessions().at(id)->viewId = view;
        }
        // Drops what building the document and its sessions logged, so the first editorLines call
        // sees only what the test caused.
        capture.clear();
    }

    /// The "editor: " lines sent since the last call, as "<session> <view>".
    std::vector<std::string> editorLines()
    {
        std::vector<std::string> result;
        for (const std::string& line : capture.lines())
        {
            const std::size_t at = line.find("client-");
            // Skips the 7 characters of "client-" and stops at the bar: "client-a editor: 20|"
            // yields "a editor: 20". Without a bar the rest of the line is taken.
            if (at != std::string::npos && line.find(" editor: ", at) != std::string::npos)
                result.push_back(line.substr(at + 7, line.find('|', at) - at - 7));
        }
        capture.clear();
        return result;
    }

    void report(int viewId, int count) { document->updateActiveEditor(viewId, count); }

    // Declared before the document so that it is built first and destroyed last; the document is
    // constructed with its office.
    SessionFixture standIn{ "drawing.odg", "Shapes\n" };
    LogCapture capture;
    std::shared_ptr<Document> document;
};

// Listed in session order, as the tests compare whole vectors and so check the order of sending
// too.
std::vector<std::string> toAll(int view)
{
    const std::string tail = " editor: " + std::to_string(view);
    return { "a" + tail, "b" + tail, "c" + tail };
}
} // namespace

TEST(ActiveEditorTest, FirstQualifyingViewBecomesEditorAtOnce)
{
    EditorFixture f;
    f.report(20, 1);
    EXPECT_EQ(-1, f.document->getEditorId()) << "one move is not enough";
    EXPECT_TRUE(f.editorLines().empty());

    f.report(20, 2);
    EXPECT_EQ(20, f.document->getEditorId());
    EXPECT_EQ(toAll(20), f.editorLines());

    f.report(20, 5);
    EXPECT_TRUE(f.editorLines().empty()) << "no news while the editor stays";
}

TEST(ActiveEditorTest, ChangeNeedsTwoReportsInARow)
{
    EditorFixture f;
    f.report(10, 3);
    // Discards the announcement of view 10, so the emptiness check further down covers only the
    // reports that follow.
    f.editorLines();

    f.report(20, 4);
    EXPECT_EQ(10, f.document->getEditorId()) << "the first report only arms the change";
    f.report(10, 5);
    EXPECT_EQ(10, f.document->getEditorId());
    f.report(20, 6);
    EXPECT_EQ(10, f.document->getEditorId()) << "the editor winning in between disarmed it";
    EXPECT_TRUE(f.editorLines().empty());

    f.report(20, 7);
    EXPECT_EQ(20, f.document->getEditorId());
    EXPECT_EQ(toAll(20), f.editorLines());
}

TEST(ActiveEditorTest, TiesGoToTheFirstSessionById)
{
    EditorFixture f;
    f.report(30, 3);
    EXPECT_EQ(30, f.document->getEditorId());
    f.report(20, 3);
    EXPECT_EQ(30, f.document->getEditorId()) << "20 ties with 30 and comes first: only armed";
    // The winner here is 10 although the previous report armed the change for 20: arming counts
    // reports won by someone other than the editor, not wins of one particular view.
    f.report(10, 3);
    EXPECT_EQ(10, f.document->getEditorId()) << "all tie now: session a's view wins, and the change was armed";
}

TEST(ActiveEditorTest, StaleCountsAreScoredAfreshFromTheSessionsWindow)
{
    EditorFixture f;
    f.report(10, 9);
    EXPECT_EQ(10, f.document->getEditorId());

    // View 10 stopped moving: its session remembers no recent moves.
    HandlersTestAccess::backdate(*f.document, 10, std::chrono::milliseconds(5001));
    // Two reports are needed because an editor already exists. View 10's old count of 9 would have
    // beaten 2 had it still been valid.
    f.report(20, 2);
    f.report(20, 2);
    EXPECT_EQ(20, f.document->getEditorId());

    // 5000 ms is not yet stale.
    EditorFixture g(AppDocId + 1);
    g.report(10, 9);
    // Stays 100 ms under the limit, since real time keeps passing between this call and the
    // reports. The count of 9 therefore still holds and view 10 remains editor.
    HandlersTestAccess::backdate(*g.document, 10, std::chrono::milliseconds(4900));
    g.report(20, 2);
    g.report(20, 2);
    EXPECT_EQ(10, g.document->getEditorId());
}

TEST(ChildSessionPasswordTest, AcceptedPasswordIsStoredDecodedInTheDocument)
{
    EditorFixture f;
    HandlersTestAccess::setCoreDocument(*f.document, f.standIn.docs.document, true);
    const std::shared_ptr<ChildSession> session = f.document->getSessions().at("a");
    session->viewId = 0;
    f.standIn.core->setCommandValues(".uno:VerifyPasswordToModify?password=a%26b%25", "true");
    f.standIn.core->setCommandValues(".uno:HasPasswordToModify", "true");

    EXPECT_FALSE(session->editWithPassword(SessionFixture::tokens("editwithpassword password=a%26b%25")));
    EXPECT_EQ("a&b%", HandlersTestAccess::passwordToModify(*f.document)) << "stored although leaving read-only failed";
    HandlersTestAccess::setCoreDocument(*f.document, nullptr, false);
}
