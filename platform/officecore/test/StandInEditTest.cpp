/*
 * Drives documents through the kit's interface with keys, text input, commands, clipboard calls
 * and saves, and checks the text that documentText reports, the callbacks kept by the recorders
 * and the files on disk. Input acts for the current view, so tests with two views switch before
 * each view's turn. Recorded payloads pile up during a test: a check counts from a noted position,
 * takes the last one or compares the whole list. A form-feed line in a content string separates
 * slides or pages.
 */
#include "StandInFixture.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <set>

#include <unistd.h>

TEST_F(StandInTest, TypedKeysEditTheDocumentAndReportIt)
{
    std::unique_ptr<TOKitDocument> document = load("a.odt", "world");
    type(*document, "Hi ");
    document->sendKeyInput(0, 0x00E9, 0); // é
    // Enter and Backspace cancel out in the text, but each is an edit and is reported as one.
    document->sendKeyInput(0, 13, StandInKeys::Enter);
    document->sendKeyInput(0, 0, StandInKeys::Backspace);
    document->sendKeyInput(1, 'x', 0); // key up: nothing
    EXPECT_EQ(_testing->documentText(document.get()), "Hi \xC3\xA9world");

    // The modified state is raised when it changes, not per edit: the five edits after the first
    // add nothing.
    EXPECT_EQ(_view.payloads(KIT_CALLBACK_STATE_CHANGED), std::vector<std::string>{ ".uno:ModifiedStatus=true" });
    const std::vector<std::string> invalidations = _view.payloads(KIT_CALLBACK_INVALIDATE_TILES);
    // Three keys for "Hi ", then é, Enter and Backspace make six edits; the key-up event adds
    // none.
    ASSERT_EQ(invalidations.size(), 6u);
    // The height is left open: the checks take the left edge, the first line's top at the 1440
    // margin, the full page width, and then the last two fields.
    EXPECT_EQ(invalidations[0].rfind("0, 1440, 12240, ", 0), 0u) << invalidations[0];
    EXPECT_EQ(invalidations[0].substr(invalidations[0].size() - 6), ", 0, 0");
    const std::vector<std::string> cursors = _view.payloads(KIT_CALLBACK_INVALIDATE_VISIBLE_CURSOR);
    ASSERT_FALSE(cursors.empty());
    // after "Hi é" the cursor stands in column 4 of the first line
    EXPECT_EQ(cursors.back(), "{\"viewId\":\"0\",\"rectangle\":\"2016, 1440, 20, 288\"}");
}

TEST_F(StandInTest, SecondViewSeesTheFirstViewsCursorAndEdits)
{
    std::unique_ptr<TOKitDocument> document = load("a.ods", "abc");
    CallbackRecorder second;
    second.office = _office;
    // The new view becomes the current one, which is why the callback set next belongs to view 1
    // and not to view 0.
    EXPECT_EQ(document->addViewWithOptions(",Language=de"), 1);
    EXPECT_EQ(document->currentView(), 1);
    document->setViewCallback(&CallbackRecorder::callback, &second);
    EXPECT_EQ(document->viewIds(), (std::vector<int>{ 0, 1 }));

    document->switchToView(0);
    // End puts the cursor behind "abc" in column 3, and the "!" moves it to column 4, again x =
    // 2016.
    document->sendKeyInput(0, 0, StandInKeys::End);
    type(*document, "!");
    EXPECT_EQ(_testing->documentText(document.get()), "abc!");
    const std::vector<std::string> seen = second.payloads(KIT_CALLBACK_INVALIDATE_VIEW_CURSOR);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "{\"viewId\":\"0\",\"rectangle\":\"2016, 1440, 20, 288\",\"part\":\"0\",\"mode\":\"0\"}");
    // Just the typed character invalidates tiles; the cursor move by End does not.
    EXPECT_EQ(second.count(KIT_CALLBACK_INVALIDATE_TILES), 1);

    // a read-only view does not edit
    document->setViewReadOnlyFlag(1, true);
    document->switchToView(1);
    type(*document, "?");
    EXPECT_EQ(_testing->documentText(document.get()), "abc!");

    // The dropped view is the current one here, so the document has to fall back to the view that
    // remains.
    document->dropView(1);
    EXPECT_EQ(document->viewCount(), 1);
    EXPECT_EQ(document->currentView(), 0);
}

TEST_F(StandInTest, SaveWritesTheFileAndReportsTheResult)
{
    std::unique_ptr<TOKitDocument> document = load("a.odt", "text");
    const std::string path = (_dir / "a.odt").string();
    type(*document, "new ");
    document->postUnoCommand(".uno:Save", "{\"DontTerminateEdit\" : { \"type\":\"boolean\", \"value\":true }}", true);
    EXPECT_EQ(readFile(path), "new text");
    std::vector<std::string> results = _view.payloads(KIT_CALLBACK_UNO_COMMAND_RESULT);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].find("\"commandName\":\".uno:Save\""), std::string::npos) << results[0];
    EXPECT_NE(results[0].find("\"success\":true"), std::string::npos);
    EXPECT_NE(results[0].find("\"wasModified\":true"), std::string::npos);
    EXPECT_EQ(_view.payloads(KIT_CALLBACK_STATE_CHANGED).back(), ".uno:ModifiedStatus=false");
    EXPECT_EQ(_global.count(KIT_CALLBACK_STATUS_INDICATOR_FINISH), 2); // load and save

    // The leading comma makes these arguments unreadable as JSON, so the option in them has no
    // effect and the unmodified document is saved all the same. The next call sends the same
    // option in braces, and there the save is skipped.
    document->postUnoCommand(".uno:Save", ",\"DontSaveIfUnmodified\" : { \"type\":\"boolean\", \"value\":true }", true);
    document->postUnoCommand(".uno:Save", "{\"DontSaveIfUnmodified\" : { \"type\":\"boolean\", \"value\":true }}",
                             true);
    results = _view.payloads(KIT_CALLBACK_UNO_COMMAND_RESULT);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_NE(results[1].find("\"success\":true"), std::string::npos); // unreadable arguments: saved
    EXPECT_NE(results[2].find("\"success\":false"), std::string::npos);
    EXPECT_NE(results[2].find("\"value\":\"unmodified\""), std::string::npos);

    // The scripted failure is used up by one save, and its text has to reach the client in the
    // command's result.
    _testing->failNext(".uno:Save", "disk full");
    document->postUnoCommand(".uno:Save", "", true);
    EXPECT_NE(_view.payloads(KIT_CALLBACK_UNO_COMMAND_RESULT).back().find("disk full"), std::string::npos);
}

TEST_F(StandInTest, SaveAsWritesTextOrPdfAndFailsOnUnwritablePaths)
{
    // Two parts give the PDF two pages, and the parentheses in the second need escaping there,
    // since they delimit strings in PDF.
    std::unique_ptr<TOKitDocument> document = load("a.odt", "one\n\f\ntwo (2)");
    const std::string copy = (_dir / "copy.txt").string();
    // With neither format nor options given, the text is written as it is, form-feed line
    // included.
    EXPECT_TRUE(document->saveAs(url(copy).c_str(), nullptr, nullptr));
    EXPECT_EQ(readFile(copy), "one\n\f\ntwo (2)");

    const std::string pdf = (_dir / "out.PDF").string();
    EXPECT_TRUE(document->saveAs(url(pdf).c_str(), "pdf", "{}"));
    const std::string written = readFile(pdf);
    EXPECT_EQ(written.rfind("%PDF-1.4\n", 0), 0u);
    EXPECT_NE(written.find("/Count 2"), std::string::npos);
    EXPECT_NE(written.find("(two \\(2\\)) Tj"), std::string::npos);
    EXPECT_NE(written.find("%%EOF"), std::string::npos);

    EXPECT_FALSE(document->saveAs(url((_dir / "no/such/dir/x.odt").string()).c_str(), nullptr, nullptr));
    EXPECT_NE(_office->lastErrorText().find("Cannot write"), std::string::npos);
    // A failed save must not create the missing folders on its way.
    EXPECT_FALSE(std::filesystem::exists(_dir / "no"));
}

// A document's name may be as long as the file system allows: what it is saved
// through must not be longer.
TEST_F(StandInTest, SaveWritesFilesWhoseNamesAreAsLongAsAllowed)
{
    // With names limited to 255 bytes, a temporary file named by adding more than five bytes to
    // this name could not be created.
    const std::string name = std::string(246, 'n') + ".odt"; // 250 bytes
    std::unique_ptr<TOKitDocument> document = load(name, "text");
    ASSERT_TRUE(document);
    type(*document, "new ");
    document->postUnoCommand(".uno:Save", "", true);
    EXPECT_NE(_view.payloads(KIT_CALLBACK_UNO_COMMAND_RESULT).back().find("\"success\":true"), std::string::npos);
    EXPECT_EQ(readFile((_dir / name).string()), "new text");

    // Here the name is at the limit itself, so not even one byte could be added.
    const std::string longest(255, 'c');
    EXPECT_TRUE(document->saveAs(url((_dir / longest).string()).c_str(), nullptr, nullptr)) << _office->lastErrorText();
    EXPECT_EQ(readFile((_dir / longest).string()), "new text");
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(_dir))
        files.insert(entry.path().filename().string());
    // Comparing the whole folder also shows that no temporary file stays behind after the two
    // saves.
    EXPECT_EQ(files, (std::set<std::string>{name, longest}));
}

TEST_F(StandInTest, CopyAndPasteGoThroughTheViewClipboard)
{
    std::unique_ptr<TOKitDocument> document = load("a.odt", "copy me");
    document->postUnoCommand(".uno:SelectAll", nullptr, false);
    EXPECT_EQ(document->textSelection("text/plain;charset=utf-8"), "copy me");
    document->postUnoCommand(".uno:Copy", nullptr, true);
    EXPECT_EQ(_view.count(KIT_CALLBACK_CLIPBOARD_CHANGED), 1);

    std::vector<std::string> types;
    std::vector<std::vector<char>> contents;
    // The list ends with a null pointer. A type the clipboard has no data for still gets its
    // entry, with empty content, so that types and contents keep matching by index.
    const char* wanted[] = { "text/plain;charset=utf-8", "text/uri-list", nullptr };
    ASSERT_TRUE(document->getClipboard(wanted, types, contents, true));
    EXPECT_EQ(types, (std::vector<std::string>{ "text/plain;charset=utf-8", "text/uri-list" }));
    EXPECT_EQ(std::string(contents[0].begin(), contents[0].end()), "copy me");
    EXPECT_TRUE(contents[1].empty());
    // Null in place of the list asks for what is held. The vectors still carry the earlier answer,
    // so a call that appended to them would fail the size check below.
    ASSERT_TRUE(_office->getClipboard(nullptr, types, contents)); // the office keeps the last copy too
    EXPECT_EQ(types.size(), 2u);

    // Drops the selection and goes to the end, so that the paste adds to the text instead of
    // replacing the selected "copy me".
    document->sendKeyInput(0, 0, StandInKeys::End);
    document->postUnoCommand(".uno:Paste", nullptr, true);
    EXPECT_EQ(_testing->documentText(document.get()), "copy mecopy me");
    EXPECT_TRUE(document->pasteData("text/plain;charset=utf-8", "!", 1));
    // A type that cannot be pasted is refused and leaves the text alone, as the last check
    // confirms.
    EXPECT_FALSE(document->pasteData("image/png", "\x89P", 2));
    EXPECT_EQ(_testing->documentText(document.get()), "copy mecopy me!");
}

TEST_F(StandInTest, ExportsReportTheirFileFromTheCoresOwnThread)
{
    std::unique_ptr<TOKitDocument> document = load("report.odt", "exported");
    document->postUnoCommand(".uno:ExportToPDF", "{\"SynchronMode\":{\"type\":\"boolean\",\"value\":false}}", false);
    // The file's callback comes from another thread, so the payloads are complete only after this
    // wait.
    _testing->waitForCoreThread();
    const std::vector<std::string> exports = _view.payloads(KIT_CALLBACK_EXPORT_FILE);
    ASSERT_EQ(exports.size(), 2u);
    EXPECT_EQ(exports[0], "PENDING");
    ASSERT_EQ(exports[1].rfind("file:///", 0), 0u);
    const std::string path = exports[1].substr(7);
    EXPECT_EQ(path.substr(path.size() - 11), "/report.pdf");
    EXPECT_EQ(readFile(path).rfind("%PDF-", 0), 0u);
    {
        // The recorder is filled from the core's thread too, so its list is read under its mutex.
        std::lock_guard<std::mutex> lock(_view.mutex);
        EXPECT_NE(_view.raised.back().thread, std::this_thread::get_id());
    }
    // The export lies in the core's own temporary folder, which goes with the office.
    const std::filesystem::path coreFolder = std::filesystem::path(path).parent_path().parent_path();
    // The document has to go before the office it belongs to. The pointer is cleared after the
    // delete so that nothing uses or frees the office again.
    document.reset();
    delete _office;
    _office = nullptr;
    EXPECT_FALSE(std::filesystem::exists(coreFolder)) << coreFolder;
}

// Each undo step keeps the whole text: the history is bounded so that typing
// does not grow memory with the square of the characters typed.
TEST_F(StandInTest, UndoKeepsTheNewestStepsOnly)
{
    std::unique_ptr<TOKitDocument> document = load("a.odt", "");
    // Each typed key is an undo step of its own, so ten steps more than the limit are made and the
    // ten oldest must be dropped.
    const std::size_t typed = StandInUndoLimit + 10;
    for (std::size_t i = 0; i < typed; ++i)
        type(*document, "x");
    const std::string undo = document->commandValues(".uno:Undo");
    EXPECT_NE(undo.find("{\"index\":" + std::to_string(StandInUndoLimit) + ","), std::string::npos);
    EXPECT_EQ(undo.find("{\"index\":" + std::to_string(StandInUndoLimit + 1) + ","), std::string::npos);

    // The five undos beyond the limit find no step and must do nothing: the ten characters whose
    // steps were dropped stay.
    for (std::size_t i = 0; i < StandInUndoLimit + 5; ++i)
        document->postUnoCommand(".uno:Undo", nullptr, false);
    EXPECT_EQ(_testing->documentText(document.get()), std::string(typed - StandInUndoLimit, 'x'))
        << "the oldest steps are gone, the newest all undone";
    // Undone steps are all kept for redo, so as many redos as the limit bring back the full text.
    for (std::size_t i = 0; i < StandInUndoLimit; ++i)
        document->postUnoCommand(".uno:Redo", nullptr, false);
    EXPECT_EQ(_testing->documentText(document.get()), std::string(typed, 'x'));
}

TEST_F(StandInTest, TypingAndRemovingAreUndoneByTheRunAsSentInOneCallOrSeveral)
{
    // Each script runs against "Hello"; the kit may join a view's queued text input (or removals
    // around the cursor) into one call: the text after each undo is the same either way.
    struct Case
    {
        const char* name;
        std::function<void(TOKitDocument&)> edit;
        // One undo is sent for each entry, and the entry is the whole text expected after it.
        std::vector<std::string> afterUndos;
    };
    const auto text = [](TOKitDocument& d, const char* t) { d.sendWindowTextInput(0, 2, t); };
    const auto key = [](TOKitDocument& d, int k) { d.sendKeyInput(0, 0, k); };
    // Text input joins the run before it unless something comes between: a key, a cursor move,
    // another view's edit, a paste or a change from typing to removing. In the third case "a" and
    // "b" are steps of their own, while "cd" and "e" form one, so the undos give "abHello",
    // "aHello" and "Hello". In the fourth, Left and Right bring the cursor back to where it was,
    // yet the run has ended.
    const Case cases[] = {
        { "typed in two calls", [&](TOKitDocument& d) { text(d, "ab"); text(d, "cd"); }, { "Hello" } },
        { "typed in one call", [&](TOKitDocument& d) { text(d, "abcd"); }, { "Hello" } },
        { "keys are a step each", [&](TOKitDocument& d) { type(d, "ab"); text(d, "cd"); text(d, "e"); },
          { "abHello", "aHello", "Hello" } },
        { "a cursor move between",
          [&](TOKitDocument& d) { text(d, "ab"); key(d, StandInKeys::Left); key(d, StandInKeys::Right); text(d, "cd"); },
          { "abHello", "Hello" } },
        { "another view's edit between",
          [&](TOKitDocument& d) { text(d, "ab"); d.switchToView(1); text(d, "Z"); d.switchToView(0); text(d, "cd"); },
          { "abHelloZ", "abHello", "Hello" } },
        { "text then removal",
          [&](TOKitDocument& d) { text(d, "abc"); d.deleteTextAround(0, 1, 0); d.deleteTextAround(0, 1, 0); },
          { "abcHello", "Hello" } },
        { "removed in two calls",
          [&](TOKitDocument& d) { key(d, StandInKeys::End); d.deleteTextAround(0, 1, 0); d.deleteTextAround(0, 2, 0); },
          { "Hello" } },
        { "removed in one call", [&](TOKitDocument& d) { key(d, StandInKeys::End); d.deleteTextAround(0, 3, 0); },
          { "Hello" } },
        { "a paste is a step of its own",
          [&](TOKitDocument& d) { text(d, "ab"); d.pasteData("text/plain;charset=utf-8", "P", 1); text(d, "cd"); },
          { "abPHello", "abHello", "Hello" } },
    };
    for (const Case& c : cases)
    {
        // The case's index in the array gives each document a file name of its own.
        std::unique_ptr<TOKitDocument> document = load(std::string("run-") + std::to_string(&c - cases) + ".odt", "Hello");
        EXPECT_EQ(document->addViewWithOptions(""), 1);
        document->switchToView(1);
        // The second view waits at the end of the text, so its "Z" lands behind "Hello" while the
        // first view types in front of it.
        key(*document, StandInKeys::End);
        document->switchToView(0);
        c.edit(*document);
        for (const std::string& expected : c.afterUndos)
        {
            document->postUnoCommand(".uno:Undo", nullptr, false);
            EXPECT_EQ(_testing->documentText(document.get()), expected) << c.name;
        }
    }
}

// What an undo takes back, and what a slide move shifts, may lie in parts no
// view shows: every part it changed is invalidated whole, and no other.
TEST_F(StandInTest, UndoAndSlideMovesInvalidateEveryPartTheyChange)
{
    std::unique_ptr<TOKitDocument> document = load("a.odp", "One\n\f\nTwo\n\f\nThree");
    // The edit is made on the third slide and undone while the first is shown, so the undo changes
    // a part that is not in view.
    document->changePart("2");
    type(*document, "x");
    document->changePart("0");
    // Returns the payloads recorded after a noted count, so that those of loading and typing do
    // not disturb the checks.
    const auto since = [&](std::size_t from)
    {
        const std::vector<std::string> all = _view.payloads(KIT_CALLBACK_INVALIDATE_TILES);
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    };
    std::size_t from = _view.payloads(KIT_CALLBACK_INVALIDATE_TILES).size();
    document->postUnoCommand(".uno:Undo", "", false);
    EXPECT_EQ(_testing->documentText(document.get()), "One\n\f\nTwo\n\f\nThree");
    const std::vector<std::string> afterUndo = since(from);
    // The payload names the whole of part 2, and it may come once only; part 1 was not touched and
    // must not be named.
    EXPECT_EQ(1, std::count(afterUndo.begin(), afterUndo.end(), "EMPTY, 2, 0")) << ::testing::PrintToString(afterUndo);
    EXPECT_EQ(0, std::count(afterUndo.begin(), afterUndo.end(), "EMPTY, 1, 0"));

    from = _view.payloads(KIT_CALLBACK_INVALIDATE_TILES).size();
    document->moveSelectedPartsTo(2, false, -1);
    // A slide taken from index 0 to index 2 leaves no index with its old slide, so all three are
    // reported, in rising order and with nothing else.
    EXPECT_EQ(since(from), (std::vector<std::string>{ "EMPTY, 0, 0", "EMPTY, 1, 0", "EMPTY, 2, 0" }));
}

TEST_F(StandInTest, AnUndoLeavesNoViewsCursorInsideACharacter)
{
    // The other view's cursor, pushed one byte on by the typed letter, stands inside the two-byte
    // letter that the undo brings back.
    std::unique_ptr<TOKitDocument> document = load("letters.odt", "\xC3\xA9x");
    EXPECT_EQ(document->addViewWithOptions(""), 1);
    document->switchToView(0);
    type(*document, "a");
    document->postUnoCommand(".uno:Undo", nullptr, false);
    document->switchToView(1);
    type(*document, "P");
    // The cursor at byte 1 has to step back to byte 0, as TextModel::boundary does. Typing at byte
    // 1 would split the letter into C3 50 A9, which is not valid UTF-8.
    EXPECT_EQ(_testing->documentText(document.get()), "P\xC3\xA9x");
}

TEST_F(StandInTest, SlideCommandsInsertSlidesAndSetTheirTexts)
{
    // As the kit passes it on: percent-encoded, or as JSON.
    const auto transform = [](const std::string& commands, bool encoded)
    {
        const std::string text = R"({"Transforms":{"SlideCommands":[)" + commands + "]}}";
        std::string value;
        if (encoded)
            for (const char c : text)
            {
                static const char hex[] = "0123456789ABCDEF";
                // Unsigned, because isalnum is undefined for negative values and the two halves
                // index hex: '{' is 7B and becomes "%7B".
                const auto byte = static_cast<unsigned char>(c);
                value += std::isalnum(byte) ? std::string(1, c) : std::string{'%', hex[byte >> 4], hex[byte & 15]};
            }
        else
            for (const char c : text)
                value += c == '"' || c == '\\' ? std::string(1, '\\') + c : std::string(1, c);
        return R"({"DataJson":{"type":"string","value":")" + value + "\"}}";
    };
    const struct
    {
        std::string content;
        std::string commands;
        // A failing command ends the list but takes nothing back: in the case with "SetText.x" the
        // inserted slide stays, and the "never" after it is not written.
        bool success;
        std::string text;
    } cases[] = {
        // A new presentation's only slide takes the first slide's texts; the next one is added after it.
        {"", R"({"ChangeLayoutByName":"AUTOLAYOUT_TITLE"},{"SetText.0":"Hello"},{"SetText.2":"a\nb"})", true,
         "Hello\n\na b"},
        {"", R"({"ChangeLayoutByName":"AUTOLAYOUT_TITLE"},{"SetText.0":"Hello"},)"
             R"({"EditTextObject.0":[{"SelectText":[]},{"UnoCommand":".uno:Bold"}]},{"SetSlidePart":"opening"})",
         true, "Hello"},
        {"Title\n\f\nBody", R"({"JumpToSlide":"last"},{"InsertMasterSlide":0},{"SetText.0":"New"})", true,
         "Title\n\f\nBody\n\f\nNew"},
        {"Title\n\f\nBody", R"({"JumpToSlide":0},{"InsertMasterSlide":0},{"SetText.1":"%#"})", true,
         "Title\n\f\n\n%#\n\f\nBody"},
        {"Title", R"({"InsertMasterSlide":0},{"SetText.x":"?"},{"SetText.0":"never"})", false, "Title\n\f\n"},
        {"Title", R"({"SetText.4294967296":"?"})", false, "Title"},
        {"Title", R"({"JumpToSlide":"first"})", false, "Title"},
    };
    bool encoded = false;
    for (const auto& c : cases)
    {
        std::unique_ptr<TOKitDocument> document = load("deck.odp", c.content);
        // The two forms take turns, starting with the encoded one. The case with "%#" is thus sent
        // as plain JSON, where the percent sign must be kept as text.
        encoded = !encoded;
        document->postUnoCommand(".uno:TransformDocumentStructure", transform(c.commands, encoded).c_str(), true);
        EXPECT_EQ(_testing->documentText(document.get()), c.text) << c.commands;
        const std::vector<std::string> results = _view.payloads(KIT_CALLBACK_UNO_COMMAND_RESULT);
        ASSERT_FALSE(results.empty());
        EXPECT_NE(results.back().find(std::string("\"success\":") + (c.success ? "true" : "false")), std::string::npos)
            << results.back();
        // The modified state follows the text and not the command's success: the failed case that
        // inserted a slide reports it, and the two that changed nothing do not.
        EXPECT_EQ(_view.payloads(KIT_CALLBACK_STATE_CHANGED),
                  c.text == c.content ? std::vector<std::string>{}
                                      : std::vector<std::string>{".uno:ModifiedStatus=true"})
            << c.commands;
        // The document goes first, so that whatever it raises while closing is cleared too. The
        // next case compares the whole list of state changes and needs it empty.
        document.reset();
        std::lock_guard<std::mutex> lock(_view.mutex);
        _view.raised.clear();
    }
}

// Every operation that changes the document checks the asking view: a view
// that may only read changes nothing, also where its change would take back
// another view's work or write the document's own file.
TEST_F(StandInTest, AReadOnlyViewChangesNothing)
{
    const std::string slides = "One\n\f\nTwo\n\f\nThree";
    std::unique_ptr<TOKitDocument> document = load("deck.odp", slides);
    CallbackRecorder reader;
    EXPECT_EQ(document->addViewWithOptions(""), 1);
    document->setViewCallback(&CallbackRecorder::callback, &reader);
    document->setViewReadOnlyFlag(1, true);
    document->switchToView(0);
    type(*document, "x");
    type(*document, "y");
    // Leaves one step to undo, the "x", and one to redo, the "y", so that the reader's attempts at
    // both would have something to change.
    document->postUnoCommand(".uno:Undo", nullptr, false);
    const std::string edited = "xOne\n\f\nTwo\n\f\nThree";
    ASSERT_EQ(_testing->documentText(document.get()), edited);
    const std::string path = (_dir / "deck.odp").string();
    const std::string linked = (_dir / "linked.odp").string();
    // A hard link is a second name for the same file, so comparing paths alone would not show that
    // a save onto it writes the document's own file.
    ASSERT_EQ(::link(path.c_str(), linked.c_str()), 0);

    document->switchToView(1);
    const std::string transform =
        R"({"DataJson":{"type":"string","value":"{\"Transforms\":{\"SlideCommands\":[{\"SetText.0\":\"Gone\"}]}}"}})";
    // The saves aim at the document's own file by its path, by the hard link and by a path through
    // ".". The last one names a new file, but "TakeOwnership" would make that the document's file.
    const std::vector<std::function<void()>> attempts = {
        [&] { document->postUnoCommand(".uno:Undo", nullptr, true); },
        [&] { document->postUnoCommand(".uno:Redo", nullptr, true); },
        [&] { document->postUnoCommand(".uno:Undo?Repeat:short=1", "{}", true); },
        [&] { document->postUnoCommand(".uno:TransformDocumentStructure", transform.c_str(), true); },
        [&] { document->markPartSelected("2", 1); document->moveSelectedPartsTo(0, false, -1); },
        [&] { EXPECT_FALSE(document->importSlides(url(path).c_str(), "{}")); },
        [&] { EXPECT_FALSE(document->saveAs(url(path).c_str(), "pdf", nullptr)); },
        [&] { EXPECT_FALSE(document->saveAs(url(linked).c_str(), "odp", nullptr)); },
        [&] { EXPECT_FALSE(document->saveAs(url((_dir / "." / "deck.odp").string()).c_str(), nullptr, nullptr)); },
        [&] { EXPECT_FALSE(document->saveAs(url((_dir / "b.odp").string()).c_str(), nullptr, "TakeOwnership")); },
    };
    for (std::size_t i = 0; i < attempts.size(); ++i)
    {
        attempts[i]();
        // Text and file are compared after each attempt, so the index in the message names the one
        // that got through. The file still holds the loaded slides, since the edit was never
        // saved.
        EXPECT_EQ(_testing->documentText(document.get()), edited) << "attempt " << i;
        EXPECT_EQ(readFile(path), slides) << "attempt " << i;
    }
    for (const std::string& result : reader.payloads(KIT_CALLBACK_UNO_COMMAND_RESULT))
        EXPECT_NE(result.find("\"success\":false"), std::string::npos) << result;
    // The four commands sent with true as their last argument each report a result. The count also
    // makes sure that the loop above had results to look at.
    EXPECT_EQ(reader.count(KIT_CALLBACK_UNO_COMMAND_RESULT), 4);
    EXPECT_FALSE(std::filesystem::exists(_dir / "b.odp"));

    // A copy elsewhere is still the reader's to make; the editor still undoes and redoes.
    EXPECT_TRUE(document->saveAs(url((_dir / "copy.odp").string()).c_str(), nullptr, nullptr));
    // The copy holds the edited text from memory, not the content of the file on disk.
    EXPECT_EQ(readFile((_dir / "copy.odp").string()), edited);
    document->switchToView(0);
    // The redo step must have outlived the reader's refused attempts: it brings the "y" back
    // behind the "x".
    document->postUnoCommand(".uno:Redo", nullptr, false);
    EXPECT_EQ(_testing->documentText(document.get()), "xyOne\n\f\nTwo\n\f\nThree");
}
