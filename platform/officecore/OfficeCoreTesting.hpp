#pragma once
// Test interface of the stand-in office core: lets tests of the kit, the
// server and the host watch every call made on the core and steer it. Reach
// it through the library's C export "tokit_standin_testing" with the office
// object that the hook returned; it lives as long as that office object.
// Every operation may be called on any thread.

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kit/TOKit.hpp"

/// What the stand-in's slide-link operations answer; it keeps no links of its own.
struct SlideLinkAnswers
{
    /// The text of `slideLinks`.
    std::string links = "{\"sections\":[],\"links\":[]}";
    /// The count of `refreshSlideSource` and `refreshSlideSection`; negative is a refusal.
    int refreshCount = -1;
    /// The JSON of the slides that `refreshSlideSource` did not update.
    std::string notUpdated;
    /// The result of `breakSlideLink` and `breakSectionLinks`.
    bool broken = false;
};

/// One call made on the core: operation name (such as "documentLoad") and its
/// arguments as text (a null text is "(null)", booleans "true"/"false").
struct CoreCall
{
    std::string name;
    std::vector<std::string> args;
};

/// How many of the newest calls the stand-in keeps; older ones are dropped.
constexpr std::size_t StandInCallLogLimit = 20000;
/// Edits a document can undo: each keeps the whole text, so an unbounded history
/// grew with the square of the typing.
constexpr std::size_t StandInUndoLimit = 100;

class OfficeCoreTesting
{
public:
    /// The calls on the office object and its documents so far, in order (the newest StandInCallLogLimit).
    virtual std::vector<CoreCall> calls() = 0;
    virtual void clearCalls() = 0;
    /// Waits until a call of that name has been recorded; false after timeoutMs.
    virtual bool waitForCall(const std::string& name, int timeoutMs) = 0;

    /// Raises a callback on the global callback, on a thread of its own when
    /// foreignThread is set (that thread has ended when this returns).
    virtual void raiseGlobalCallback(TOKitCallbackType type, const char* payload, bool foreignThread) = 0;
    /// Raises a callback on one view's callback of a document.
    virtual void raiseViewCallback(TOKitDocument* document, int viewId, TOKitCallbackType type,
                                   const char* payload, bool foreignThread) = 0;

    /// The answer of `commandValues` for exactly that command text, in place of the stand-in's own.
    virtual void setCommandValues(const std::string& command, const std::string& answer) = 0;
    /// Replaces the office-wide clipboard with one entry.
    virtual void setOfficeClipboard(const std::string& mimeType, const std::string& content) = 0;
    /// Makes the next call of an operation fail with that error text. Names: "documentLoad",
    /// "saveAs", "pasteData", "setClipboard", "insertFiles", "importSlides", "exportSlides",
    /// "addCertificate", "beginSlideRendering", or a command such as ".uno:Save" (its result
    /// then reports failure). "renderSearchResultBitmap" then gives an empty bitmap.
    virtual void failNext(const std::string& operation, const std::string& errorText) = 0;
    virtual void setTileMode(TOKitTileMode mode) = 0;
    /// Whether tiles show each view's cursor and selection, as they do at first; a core draws those over
    /// its tiles instead, so that the views of one canonical view share them.
    virtual void setViewMarksInTiles(bool painted) = 0;
    virtual void setSignatureState(int state) = 0;

    /// The document's content as it would be saved.
    virtual std::string documentText(TOKitDocument* document) = 0;
    /// Waits until the core's own thread has raised everything queued so far.
    virtual void waitForCoreThread() = 0;

    /// The core asks the host's save dialog; returns the chosen URI.
    virtual std::string requestSaveAsDialog(const std::string& suggestedUri) = 0;
    virtual void requestShowInFolder(const std::string& uri) = 0;
    /// The core asks the host's file-open dialog; the answer arrives later
    /// (see `fileOpenAnswers`). Returns what the host's request returned.
    virtual int requestFileOpenDialog(const std::string& title,
                                      const std::vector<std::pair<std::string, std::string>>& filters) = 0;
    /// Answers of the file-open dialogs so far ("(null)" when none was chosen).
    virtual std::vector<std::string> fileOpenAnswers() = 0;

    /// Ends `runMainLoop` from any thread (through the kit's wake callback).
    virtual void quitMainLoop() = 0;
    /// Calls the kit's wake callback, as the core does when it has work.
    virtual void wakeMainLoop() = 0;
    /// How often the main loop has called the kit's poll callback.
    virtual int mainLoopPolls() = 0;
    /// How often `runMainLoop` has been entered; unlike the call log, clearCalls keeps it.
    virtual int mainLoopRuns() = 0;

    /// The answer of a document operation in place of the stand-in's own: "pageRectangles"
    /// (the text), "documentSize" ("<width>, <height>"), "editMode" (a number) or "presentationInfo" (the text).
    virtual void setDocumentAnswer(const std::string& operation, const std::string& answer) = 0;
    // Slide links.
    virtual void setSlideLinkAnswers(const SlideLinkAnswers& answers) = 0;
    virtual SlideLinkAnswers slideLinkAnswers() = 0;

    /// The core's writes fail where they rename their new file onto a path that refusal gives a nonzero
    /// errno for, as a core that cannot write such a name; empty: every rename goes through.
    virtual void refuseRenames(std::function<int(const std::string& path)> refusal) = 0;

protected:
    ~OfficeCoreTesting() = default;
};

/// Key codes that the stand-in understands in `sendKeyInput`; ShiftModifier
/// may be added to the movement keys to extend the selection.
namespace StandInKeys
{
constexpr int Down = 1024;
constexpr int Up = 1025;
constexpr int Left = 1026;
constexpr int Right = 1027;
constexpr int Home = 1028;
constexpr int End = 1029;
constexpr int Enter = 1280;
constexpr int Tab = 1282;
constexpr int Backspace = 1283;
constexpr int Delete = 1286;
constexpr int ShiftModifier = 4096;
} // namespace StandInKeys

/// A first line that protects a stand-in document: the rest of the line is
/// the password to open it, or to modify it.
constexpr const char* StandInPasswordLine = "%%password: ";
constexpr const char* StandInPasswordToModifyLine = "%%password-to-modify: ";

using OfficeCoreTestingHook = OfficeCoreTesting* (*)(TOKit* office);
