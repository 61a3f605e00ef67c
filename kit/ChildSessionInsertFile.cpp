// ChildSession's file insertion commands: "insertfile" stores one file sent
// inside the line and has it inserted (or hands it to the core's pending file
// pick); "insertfilelist" inserts the readable local files of a URL list.
// Run-loop thread.

#include <cstdint>
#include <string>
#include <string_view>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "common/TempFolders.hpp"
#include "common/Uri.hpp"
#include "common/Util.hpp"
#include "kit/ChildSession.hpp"
#include "kit/Document.hpp"
#include "kit/SessionUtil.hpp"

namespace
{
bool isStoredType(const std::string& type)
{
    return type == "graphic" || type == "graphicurl" || type == "selectbackground" || type == "comparedocuments" ||
           type == "comparedocumentsurl" || type == "multimedia" || type == "multimediaurl";
}

/// The fields after "data=" fit the type: media size, pick id, or nothing.
bool readTypeFields(const StringVector& tokens, const std::string& type, int& width, int& height, int& pickId)
{
    if (type == "multimedia")
        return tokens.size() == 6 && Protocol::getTokenInteger(tokens.view(4), "width", width) &&
               Protocol::getTokenInteger(tokens.view(5), "height", height);
    if (type == "filepicker")
        return tokens.size() == 5 && Protocol::getTokenInteger(tokens.view(4), "id", pickId) && pickId >= 0;
    return tokens.size() == 4;
}

/// The percent-decoded text up to a malformed escape, if any.
std::string decodeLeniently(const std::string& text)
{
    std::string decoded;
    try
    {
        Poco::URI::decode(text, decoded);
    }
    catch (const Poco::SyntaxException& exc)
    {
        Log::debug("Using the name decoded up to its malformed escape: ", exc.displayText());
    }
    return decoded;
}

/// The bytes as fileName in a fresh folder of their own: the file's URI, or empty.
std::string writeToFreshFolder(ChildSession& session, const std::string& fileName, const std::string& bytes)
{
    // Never into the shared temporary folder itself.
    const std::string folder = FileUtil::createRandomTmpDir();
    if (folder.empty())
    {
        Log::error(session.getLogPrefix(), "Failed to write ", bytes.size(), " bytes to [", fileName,
                   "]: no fresh folder for it");
        return std::string();
    }
    return session.writeFileToJail(folder + '/' + fileName, bytes.data(), bytes.size());
}

/// Data that is not base64 is no file: nothing is stored.
bool refuseUndecodable(ChildSession& session, const std::string& decodeError)
{
    Log::error(session.getLogPrefix(), "insertfile: the data is not base64: ", decodeError);
    session.sendTextFrameAndLogError("error: cmd=insertfile kind=syntax");
    return false;
}
} // namespace

bool ChildSession::insertFile(const StringVector& tokens)
{
    std::string name;
    std::string type;
    std::string data;
    int width = 0;
    int height = 0;
    int pickId = -1;
    if (tokens.size() < 4 || !Protocol::getTokenString(tokens.view(1), "name", name) ||
        !Protocol::getTokenString(tokens.view(2), "type", type) ||
        !Protocol::getTokenString(tokens.view(3), "data", data) ||
        !readTypeFields(tokens, type, width, height, pickId))
    {
        sendTextFrameAndLogError("error: cmd=insertfile kind=syntax");
        return false;
    }

    Log::trace("InsertFile with arguments: ", type, ": ", data.empty() ? name : std::string("binary data"));

    if (!isStoredType(type) && type != "filepicker")
        return true;

    std::string bytes;
    const std::string decodeError = Util::base64DecodeChecked(data, bytes);
    if (isStoredType(type))
    {
        if (!decodeError.empty())
            return refuseUndecodable(*this, decodeError);
        const std::string fileName = type == "graphic" ? Uri::decode(name) : name;
        std::string url;
        if (!isPlainFileName(fileName))
            Log::error("Not storing the inserted file [", fileName, "]: a file name holds no path");
        else
            url = writeToFreshFolder(*this, fileName, bytes);
        postInsertCommand(type, url, width, height);
        return true;
    }

    const std::string fileName = stripHexPrefix(decodeLeniently(name));
    std::string url;
    if (fileName.empty())
        sendTextFrameAndLogError("error: cmd=insertfile kind=syntax");
    else if (!decodeError.empty())
        refuseUndecodable(*this, decodeError);
    else
    {
        url = writeToFreshFolder(*this, fileName, bytes);
        if (url.empty())
            sendTextFrameAndLogError("error: cmd=insertfile kind=failure");
    }

    documentInView();
    if (auto* document = dynamic_cast<Document*>(getDocManager()))
        document->completeFilePick(static_cast<uint32_t>(pickId), viewId, url);
    return !url.empty();
}

bool ChildSession::insertFileList(const char* buffer, int length, const StringVector&)
{
    if (isReadOnly())
    {
        sendTextFrameAndLogError("error: cmd=insertfilelist kind=notallowed");
        return false;
    }

    const std::string_view message(buffer, static_cast<std::size_t>(length));
    const std::size_t lineEnd = message.find('\n');
    if (lineEnd != std::string_view::npos && lineEnd + 1 < message.size())
    {
        documentInView();
        insertReadableFiles(message.substr(lineEnd + 1));
    }
    return true;
}
