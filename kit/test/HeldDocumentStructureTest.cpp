// A structure read of "url=interactive" tells the document as the core holds it,
// not as it was last saved, and leaves nothing behind in the jail.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/test/SessionFixture.hpp"

namespace
{
/// The folders and files directly in the jail's document root.
std::vector<std::string> jailEntries()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(ChildSession::getJailDocRoot()))
        names.push_back(entry.path().filename().string());
    return names;
}

void handle(SessionFixture& f, const std::string& message)
{
    f.session->handleMessage(std::vector<char>(message.begin(), message.end()));
}

std::string structureAnswer(SessionFixture& f, const std::string& line)
{
    handle(f, line);
    std::string answer;
    for (const std::string& text : f.texts())
        if (text.starts_with("extracteddocumentstructure: "))
            answer = text;
    return answer;
}
} // namespace

// A new presentation: its saved file is one empty slide, but the user has typed on it meanwhile.
TEST(HeldDocumentStructureTest, AnInteractiveReadTellsWhatTheUserTypedBeforeItWasSaved)
{
    const struct
    {
        std::string name;
        std::string typed;
        std::string answer;
    } cases[] = {
        { "new.odp", "Mine", R"(extracteddocumentstructure: {"DocStructure":{"parts":["Mine"]}})" },
        { "\xC3\xBC.odp", "\xC3\xBC", "extracteddocumentstructure: {\"DocStructure\":{\"parts\":[\"\xC3\xBC\"]}}" },
        { "empty.odp", "", R"(extracteddocumentstructure: {"DocStructure":{"parts":[""]}})" },
    };
    for (const auto& c : cases)
    {
        SessionFixture f(c.name, "");
        const std::vector<std::string> before = jailEntries();
        if (!c.typed.empty())
            handle(f, "textinput id=0 text=" + c.typed);
        EXPECT_EQ(c.answer, structureAnswer(f, "extractdocumentstructure url=interactive filter=slides")) << c.name;
        // The copy read is gone; the saved file is as it was.
        EXPECT_EQ(before, jailEntries()) << c.name;
    }
}

// The copy cannot be written: nothing is told but the empty answer, and nothing stays.
TEST(HeldDocumentStructureTest, ACopyThatFailsGivesTheEmptyAnswer)
{
    SessionFixture f("fail.odp", "");
    handle(f, "textinput id=0 text=Mine");
    f.core->failNext("saveAs", "disk full");
    const std::vector<std::string> before = jailEntries();
    EXPECT_EQ("extracteddocumentstructure: { }",
              structureAnswer(f, "extractdocumentstructure url=interactive filter=slides"));
    EXPECT_EQ(before, jailEntries());
}

// A copy would hold a protected document's content in the clear: none is written, the answer is empty.
TEST(HeldDocumentStructureTest, AProtectedDocumentIsNotCopied)
{
    SessionFixture f("secret.odp", "");
    f.docs.passwordProtected = true;
    handle(f, "textinput id=0 text=Mine");
    f.core->clearCalls();
    EXPECT_EQ("extracteddocumentstructure: { }",
              structureAnswer(f, "extractdocumentstructure url=interactive filter=slides"));
    EXPECT_TRUE(f.callsOf("saveAs").empty());
}
