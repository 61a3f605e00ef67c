// ChildSession handlers that move selected and clipboard content between the
// page and the office core: "gettextselection" answers in the reply,
// "getclipboard" and "setclipboard" go through files below the jail. Run on
// "qvkit_runloop".

#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>

#include "common/FileAccess.hpp"
#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "common/Util.hpp"
#include "kit/ChildSession.hpp"
#include "kit/ClipboardData.hpp"
#include "kit/SessionUtil.hpp"
#include "kit/TOKit.hpp"

namespace
{
/// Longer selections are never sent as text from presentations and drawings.
constexpr std::size_t MaxSelectionText = 1048576;
constexpr std::size_t DoctypeLength = 15; // "<!DOCTYPE html>"

/// The core's clipboard entries as a file: records, or JSON when types were requested.
std::string clipboardFileContent(const std::vector<std::string>& mimeTypes,
                                 const std::vector<std::vector<char>>& contents, bool asJson)
{
    Log::trace("Building clipboardcontent: ", mimeTypes.size(), " items");
    std::string out;
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object();
    // Types and contents are paired by index, so both lists must have the same length;
    // getClipboard() checks this before the call. In the JSON form a type that occurs twice keeps
    // only its later content.
    for (std::size_t i = 0; i < mimeTypes.size(); ++i)
    {
        const std::vector<char>& content = contents[i];
        Log::trace("\t[", i, "] - type ", mimeTypes[i], " size ", content.size());
        if (asJson)
            object->set(mimeTypes[i], std::string(content.begin(), content.end()));
        else
            out += ClipboardData::record(mimeTypes[i], content.data(), content.size());
    }
    return asJson ? JsonUtil::objectToString(object) : out;
}

bool writeWholeFile(const std::string& path, const std::string& content)
{
    std::ofstream stream;
    FileUtil::openOutputFileStream(path, stream, std::ios_base::out | std::ios_base::trunc);
    if (!stream.is_open())
        return false;
    stream.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing writes out what is still buffered, so a full disk may show up only here. The stream
    // state has to be tested after the close, not before it.
    stream.close();
    return !stream.fail();
}

/// The file's entries: one HTML document, or clipboard records up to the first unreadable one.
ClipboardData readClipboardFile(std::ifstream& stream)
{
    ClipboardData data;
    std::string firstLine;
    std::getline(stream, firstLine);
    // Reading the first line of an empty file or of one without a line break leaves state bits
    // set, and a seek on a failed stream does nothing. Clearing them first lets the whole file be
    // read again from its start.
    stream.clear();
    stream.seekg(0);
    // The match is exact, upper and lower case included. The stream has been rewound, so the HTML
    // entry contains the doctype line too.
    if (firstLine.size() >= DoctypeLength && firstLine.starts_with("<!DOCTYPE html>"))
    {
        data.mimeTypes.emplace_back("text/html");
        data.contents.emplace_back(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    }
    else
        data.read(stream);
    return data;
}
} // namespace

std::string ChildSession::getTextSelectionAs(const std::string& mimeType)
{
    return documentInView()->textSelection(mimeType.c_str());
}

bool ChildSession::getTextSelection(const StringVector& tokens)
{
    std::string list;
    std::vector<std::string> mimeTypes;
    // "gettextselection mimetype=text/html,text/plain" asks for two types in one token. Without
    // exactly one argument the list stays empty, which is answered as a syntax error.
    if (tokens.size() == 2 && Protocol::getTokenString(tokens.view(1), "mimetype", list))
        mimeTypes = Util::splitStringToVector(list, ',');
    if (mimeTypes.empty())
    {
        sendTextFrameAndLogError("error: cmd=gettextselection kind=syntax");
        return false;
    }

    const std::shared_ptr<TOKitDocument> document = relayDocument();
    const int type = document->documentType();
    if (type != TOKIT_DOCTYPE_TEXT && type != TOKIT_DOCTYPE_SPREADSHEET)
    {
        // Outside text documents and spreadsheets only the first requested type is answered. A
        // text of 1048576 bytes or more is replaced by "complexselection:", one byte less is still
        // sent.
        const std::string text = getTextSelectionAs(mimeTypes.front());
        sendTextFrame(text.size() >= MaxSelectionText ? "complexselection:" : "textselectioncontent: " + text);
        return true;
    }

    // The selection is read from the document directly in the loop below, so this session's view
    // has to be made current first.
    document->switchToView(viewId);
    Poco::JSON::Object::Ptr selections = new Poco::JSON::Object();
    for (const std::string& mimeType : mimeTypes)
    {
        std::string text;
        // A result of 2 for any one type settles the whole request: the client gets
        // "complexselection:" and the texts gathered so far are dropped.
        if (document->selectionTypeAndText(mimeType.c_str(), text) == 2)
        {
            sendTextFrame("complexselection:");
            return true;
        }
        // A single type is answered with its bare text on the same line. Several types are
        // answered after a line break, as one JSON object with a member for each type.
        if (mimeTypes.size() == 1)
        {
            sendTextFrame("textselectioncontent: " + text);
            return true;
        }
        selections->set(mimeType, text);
    }
    sendTextFrame("textselectioncontent:\n" + JsonUtil::objectToString(selections));
    return true;
}

bool ChildSession::getClipboard(const StringVector& tokens)
{
    std::string tag;
    // The tag becomes part of a file name, so the complete name, such as "clipboard.ab12", must
    // pass isPlainFileName() before the core is asked or a path is built.
    if (tokens.size() < 2 || !Protocol::getTokenString(tokens.view(1), "name", tag) ||
        !isPlainFileName("clipboard." + tag))
    {
        sendTextFrameAndLogError("error: cmd=getclipboard kind=syntax");
        return false;
    }

    std::string list;
    const bool requested = tokens.size() > 2 && Protocol::getTokenString(tokens.view(2), "mimetype", list);
    const std::vector<std::string> wanted = requested ? Util::splitStringToVector(list, ',') : std::vector<std::string>();
    std::vector<const char*> wantedList;
    for (const std::string& mimeType : wanted)
        wantedList.push_back(mimeType.c_str());
    // The core gets a plain array of pointers that ends with null. The pointers refer to the
    // strings in "wanted", which must stay unchanged until the call below is over.
    wantedList.push_back(nullptr);

    std::vector<std::string> mimeTypes;
    std::vector<std::vector<char>> contents;
    // Without a mimetype token a null pointer is passed instead of a list, which is different from
    // a list with no entries.
    documentInView()->getClipboard(requested ? wantedList.data() : nullptr, mimeTypes, contents, true);
    // No entries at all, or lists of unequal length, count as failure, because the entries are
    // paired by index when the file is built.
    if (mimeTypes.empty() || contents.size() != mimeTypes.size())
    {
        Log::warn(getLogPrefix(), "Get clipboard failed ", getQVKitLastError());
        sendTextFrame("clipboardcontent: error");
        return false;
    }

    // The requested types decide the file format too: JSON when some were named, clipboard records
    // otherwise.
    const std::string content = clipboardFileContent(mimeTypes, contents, !wanted.empty());
    const std::string path = getJailDocRoot() + "clipboard." + tag;
    if (!writeWholeFile(path, content))
    {
        // The page waits for an answer: a failure is never silent.
        Log::error(getLogPrefix(), "GetClipboard Failed for tag: ", tag);
        sendTextFrame("clipboardcontent: error");
        return false;
    }

    Log::trace(getLogPrefix(), "Sending clipboardcontent of size ", content.size(), " bytes");
    // Only the path is sent, and only after the file has been written and closed, so the receiver
    // never opens a half-written one.
    sendTextFrame("clipboardcontent: file=" + path);
    return true;
}

bool ChildSession::setClipboard(const StringVector& tokens)
{
    std::string path;
    if (tokens.size() < 2 || !Protocol::getTokenString(tokens.view(1), "name", path))
    {
        sendTextFrameAndLogError("error: cmd=setclipboard name=filename");
        return false;
    }

    // Whatever is thrown while the path is resolved, the file is read or the content is handed
    // over ends in the log and does not reach the caller.
    try
    {
        // Only a file the kit's own document area holds, never any file of the host.
        const std::string inside = regularFileInside(path, getJailDocRoot());
        // An empty result from regularFileInside() leaves the stream unopened, so a refused path
        // and a file that fails to open share the error branch below.
        std::ifstream stream;
        if (!inside.empty())
            FileUtil::openInputFileStream(inside, stream);
        if (!stream.is_open())
        {
            Log::error(getLogPrefix(), "unable to open clipboard: ", path,
                       inside.empty() ? " (no regular file inside the jail document root)" : "");
            return false;
        }
        stream.seekg(0, std::ios_base::end);
        // The size is the position at the end of the file. tellg() gives -1 on failure, so the
        // test below covers both an unreadable size and an empty file.
        const std::streamoff size = stream.tellg();
        if (size <= 0)
        {
            Log::warn(getLogPrefix(), "Ignoring empty clipboard file: ", path);
            return false;
        }
        stream.seekg(0);

        const ClipboardData data = readClipboardFile(stream);
        std::vector<const char*> mimeTypes;
        std::vector<std::size_t> sizes;
        std::vector<const char*> contents;
        // The three arrays run in parallel and only borrow from "data", which must outlive the
        // call below. The sizes are passed separately because a content may hold zero bytes and is
        // not terminated.
        for (std::size_t i = 0; i < data.mimeTypes.size(); ++i)
        {
            mimeTypes.push_back(data.mimeTypes[i].c_str());
            sizes.push_back(data.contents[i].size());
            contents.push_back(data.contents[i].data());
        }

        if (documentInView()->setClipboard(mimeTypes.size(), mimeTypes.data(), sizes.data(), contents.data()))
            Log::trace(getLogPrefix(), "set clipboard succeeded");
        else
            Log::error(getLogPrefix(), "set clipboard returned failure");
    }
    catch (const std::exception& exception)
    {
        Log::error(getLogPrefix(), "set clipboard failed with exception: ", exception.what());
    }
    catch (...)
    {
        Log::error(getLogPrefix(), "set clipboard failed with exception");
    }
    return false;
}
