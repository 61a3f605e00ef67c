// Commands of the stand-in document: saving, exporting, copying and the
// command values it reports.

#include "platform/officecore/StandInDocument.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/URI.h>

#include "platform/fileurl/FileUrl.hpp"
#include "platform/officecore/CoreArguments.hpp"
#include "platform/officecore/DocumentFiles.hpp"
#include "platform/officecore/StandInOffice.hpp"

using CoreArguments::str;
using CoreArguments::toJson;
using CoreArguments::boolArgument;

namespace
{
/// The password of ".uno:VerifyPasswordToModify?password=<value>": the whole value, percent-decoded
/// (the caller encodes every reserved character); nullopt when it does not decode.
std::optional<std::string> passwordOfQuery(const std::string& command)
{
    try
    {
        std::string password;
        // Only the first '=' splits the query, so a later literal one stays in the password:
        // "?password=a%3Db=c" gives "a=b=c". A malformed percent sequence makes Poco throw, which
        // ends as nullopt below.
        Poco::URI::decode(command.substr(command.find('=') + 1), password);
        return password;
    }
    catch (const Poco::Exception&)
    {
        return std::nullopt;
    }
}
} // namespace

// Commands

void StandInDocument::save(const char* arguments, bool notify)
{
    // Read before notifyModified(false) further down, because the result reports the state the
    // save started from.
    const bool wasModified = _modified;
    std::string error;
    _office.emitGlobal(KIT_CALLBACK_STATUS_INDICATOR_START, "Saving");
    _office.emitGlobal(KIT_CALLBACK_STATUS_INDICATOR_SET_VALUE, "50");
    bool success = false;
    std::string value;
    // The order decides the outcome: a failure set in the office comes first, then an unmodified
    // document with DontSaveIfUnmodified, which counts as no success with the value "unmodified",
    // and only then is the file written. _header goes in front of the text so that the password
    // line survives the save.
    if (_office.takeFailure(".uno:Save", error))
        value = error;
    else if (!_modified && boolArgument(arguments, "DontSaveIfUnmodified"))
        value = "unmodified";
    else if (!DocumentFiles::writeFile(_path, _header + _model.serialize(), error))
    {
        _office.setLastError(error);
        value = error;
    }
    else
        success = true;
    // Sent on success and on failure alike, since the indicator was started before the outcome was
    // known.
    _office.emitGlobal(KIT_CALLBACK_STATUS_INDICATOR_FINISH, "");
    // A save that failed or was skipped leaves the modified state as it was.
    if (success)
        notifyModified(false);
    if (!notify)
        return;
    Poco::JSON::Object result;
    result.set("commandName", ".uno:Save");
    result.set("success", success);
    Poco::JSON::Object::Ptr typed = new Poco::JSON::Object();
    typed->set("type", "string");
    typed->set("value", value);
    result.set("result", typed);
    result.set("wasModified", wasModified);
    // Without a current view the file is still written; only the result has no one to go to.
    if (const View* view = current())
        emit(*view, KIT_CALLBACK_UNO_COMMAND_RESULT, toJson(result));
}

void StandInDocument::exportFile(const std::string& command, bool notify)
{
    const View* view = current();
    if (view == nullptr)
        return;
    // Emitted before the task is posted, so the view gets "PENDING" ahead of the final URL or
    // "ERROR".
    emit(*view, KIT_CALLBACK_EXPORT_FILE, "PENDING");
    const std::string extension = command == ".uno:ExportToPDF" ? "pdf" : command == ".uno:ExportToEPUB" ? "epub" : "txt";
    std::string error;
    const bool fail = _office.takeFailure(command, error);
    const std::string text = _model.serialize();
    std::string name = _path.substr(_path.rfind('/') + 1);
    // Only the last suffix is replaced: "/a/report.v2.odt" exported to PDF becomes
    // "report.v2.pdf". A name without a dot keeps its whole text and gains the extension, as rfind
    // then returns npos.
    name = name.substr(0, name.rfind('.')) + "." + extension;
    // The task gets copies of the callback, its data and the serialized text. It runs outside this
    // call, so it must not use the View pointer or the model, and later edits don't reach the
    // exported file.
    const TOKitCallback callback = view->callback;
    void* data = view->data;
    StandInOffice* office = &_office;
    // written on the core's own thread, which reports the result
    _office.worker().post(this,
                          [=]()
                          {
                              // A failure taken above leaves the folder empty, which skips the
                              // writing and ends in "ERROR", the same as a missing folder or a
                              // failed write.
                              const std::string folder = fail ? std::string() : office->newExportFolder();
                              std::string written;
                              std::string writeError;
                              if (!folder.empty())
                              {
                                  const std::string path = folder + "/" + name;
                                  const std::string content = extension == "pdf" ? DocumentFiles::makePdf(text) : text;
                                  if (DocumentFiles::writeFile(path, content, writeError))
                                      written = Platform::fileUrlOfPath(path);
                              }
                              if (callback)
                                  callback(KIT_CALLBACK_EXPORT_FILE, written.empty() ? "ERROR" : written.c_str(), data);
                          });
    // Tells only that the export was accepted. The task may still be running, and a write error
    // shows up in its KIT_CALLBACK_EXPORT_FILE call alone.
    commandResult(command, notify, !fail);
}

void StandInDocument::copy(View& view, bool cut)
{
    // The text is taken before a cut removes it. With nothing selected both clipboards keep their
    // content and no change is reported.
    const std::string selected = selectedText(view);
    if (selected.empty())
        return;
    view.clipboard = Clipboard::fromText(selected);
    _office.copied(view.clipboard);
    if (cut)
        replaceSelection(view, "");
    emit(view, KIT_CALLBACK_CLIPBOARD_CHANGED, "");
}

void StandInDocument::unlockForEditing()
{
    if (!_locked)
        return;
    // No answer and a wrong one are treated alike: the document stays locked and a later
    // ".uno:EditDoc" asks again.
    const std::optional<std::string> answer = _office.askPassword(KIT_CALLBACK_DOCUMENT_PASSWORD_TO_MODIFY, _url);
    if (answer && *answer == _passwordToModify)
        _locked = false;
}

void StandInDocument::postUnoCommand(const char* command, const char* arguments, bool notify)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("postUnoCommand", command, arguments, notify);
    const std::string full = str(command);
    // Commands are matched without their query: ".uno:Save?a=b" is handled as ".uno:Save". Without
    // a '?' find returns npos and the whole text is kept.
    const std::string name = full.substr(0, full.find('?'));
    View* view = current();
    std::string error;
    // Saving and exporting come before the general failure check because they call takeFailure
    // themselves and report in their own way. Saving also has to work without a view, so it
    // precedes that check too.
    if (name == ".uno:Save")
        return save(arguments, notify);
    if (name == ".uno:ExportToPDF" || name == ".uno:ExportToEPUB" || name == ".uno:SaveGraphic")
        return exportFile(name, notify);
    if (_office.takeFailure(name, error))
        return commandResult(name, notify, false, error);
    if (view == nullptr)
        return commandResult(name, notify, false, "no view");
    // Checked before the type, so a read-only view is refused for every kind of document.
    if (name == ".uno:TransformDocumentStructure" && !editable(*view))
        return commandResult(name, notify, false, "readonly");
    if (name == ".uno:TransformDocumentStructure" && _model.type() == TOKIT_DOCTYPE_PRESENTATION)
        return transformSlides(arguments, notify);
    // Branches that don't return, and commands not known here, end in the success result at the
    // bottom. Pasting prefers the view's own clipboard and takes the office's text only when that
    // is empty.
    if (name == ".uno:SelectAll")
    {
        view->anchor = 0;
        view->cursor = _model.part(view->part).size();
        notifyCursor(*view);
        notifySelection(*view);
    }
    else if (name == ".uno:Copy" || name == ".uno:Cut")
        copy(*view, name == ".uno:Cut");
    else if (name == ".uno:Paste")
        replaceSelection(*view, view->clipboard.empty() ? _office.pasteText() : Clipboard::text(view->clipboard));
    else if (name == ".uno:Undo" || name == ".uno:Redo")
        return undo(name == ".uno:Redo", notify);
    else if (name == ".uno:EditDoc")
        unlockForEditing();
    else if (name == ".uno:SaveAs" && (arguments == nullptr || *arguments == '\0'))
    {
        // An empty choice is reported as failure without calling saveAs. The lock is held
        // throughout, which the recursive mutex allows when saveAs takes it again.
        const std::string chosen = _office.requestSaveAsDialog(_url);
        return commandResult(name, notify, !chosen.empty() && saveAs(chosen.c_str(), nullptr, nullptr));
    }
    commandResult(name, notify, true);
}

std::string StandInDocument::commandValues(const char* command)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("commandValues", command);
    const std::string text = str(command);
    // A scripted answer replaces whatever the document would report, so it is looked up first.
    if (std::optional<std::string> scripted = _office.scriptedCommandValues(text))
        return *scripted;
    const View* view = current();
    // Follows the lock, not the stored password: once unlockForEditing succeeds this is "false"
    // although _passwordToModify is kept.
    if (text == ".uno:HasPasswordToModify")
        return _locked ? "true" : "false";
    // A document without such a password verifies nothing, not even an empty one. A query that
    // doesn't decode is nullopt and equals no string.
    if (text.rfind(".uno:VerifyPasswordToModify?password=", 0) == 0)
        return !_passwordToModify.empty() && passwordOfQuery(text) == _passwordToModify ? "true" : "false";
    if (text == ".uno:ViewRenderState")
    {
        // Without a view or its renderParams the state is "P;Default". Parameters give "S;Default"
        // unless they contain exactly this text, so the same setting written with extra spaces
        // isn't recognised.
        const bool spell = view && view->settings.count("renderParams") &&
                           view->settings.at("renderParams").find("\".uno:SpellOnline\":{\"type\":\"boolean\",\"value\":false}") == std::string::npos;
        return std::string(spell ? "S" : "P") + ";Default";
    }
    if (text == ".uno:ReadOnly")
        return std::string("{\"commandName\":\".uno:ReadOnly\",\"state\":") +
               (view && !editable(*view) ? "true" : "false") + "}";
    if (text == ".uno:TrackedChangeAuthors")
        return "{\"authors\":[]}";
    if (text == ".uno:AllPageSize")
    {
        // Every part has the same width but its own height; the comma goes before each entry but
        // the first.
        std::string parts;
        for (int i = 0; i < _model.partCount(); ++i)
            parts += std::string(i ? "," : "") + "{\"width\":" + std::to_string(_model.pageWidth()) +
                     ",\"height\":" + std::to_string(_model.partHeight(i)) + "}";
        return "{\"parts\":[" + parts + "]}";
    }
    if (text == ".uno:Undo" || text == ".uno:Redo")
    {
        // Indexes start at 1: two steps give entries 1 and 2, and an empty stack gives an empty
        // "actions" array.
        const std::size_t count = text == ".uno:Undo" ? _undo.size() : _redo.size();
        std::string actions;
        for (std::size_t i = 0; i < count; ++i)
            actions += std::string(i ? "," : "") + "{\"index\":" + std::to_string(i + 1) + ",\"comment\":\"Edit\"}";
        return "{\"commandName\":\"" + text + "\",\"actions\":[" + actions + "]}";
    }
    return std::string();
}
