// The client's answer to a file pick that the office core opened for this
// view: the picked file leaves the insertion folder for a directory of its
// own, and the pick is completed with its URI (or with nothing).

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "common/ErrnoText.hpp"
#include "common/FileAccess.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "common/TempFolders.hpp"
#include "kit/ChildSession.hpp"
#include "kit/Document.hpp"
#include "kit/SessionUtil.hpp"
#include "platform/fileurl/FileUrl.hpp"

namespace
{
/// The pick number of "id=<id>"; false for no digits, overflow or a negative number.
bool readPickId(const std::string& token, uint32_t& id)
{
    int value = 0;
    if (!Protocol::getTokenInteger(token, "id", value) || value < 0)
        return false;
    id = static_cast<uint32_t>(value);
    return true;
}

/// Empty means nothing was picked; anything else must be a plain name.
bool isUnsafeName(const std::string& name) { return !name.empty() && !isPlainFileName(name); }

/// Percent-decoded text; a malformed escape ends the decoding there.
std::string decodeUpToError(const std::string& encoded)
{
    std::string decoded;
    try
    {
        Poco::URI::decode(encoded, decoded);
    }
    catch (const Poco::Exception& exc)
    {
        Log::warn("Picked file name [", encoded, "] is malformed: ", exc.displayText());
    }
    return decoded;
}

/// Moves the picked file into a fresh directory; its file URI, or empty on failure.
std::string movePickedFile(const std::string& decodedName, const std::string& plainName)
{
    const std::string source = ChildSession::getJailDocRoot() + "insertfile/" + decodedName;
    const std::string directory = FileUtil::createRandomTmpDir();
    if (directory.empty())
        return std::string();

    const std::string target = directory + '/' + plainName;
    if (std::rename(source.c_str(), target.c_str()) != 0)
    {
        const int error = errno;
        Log::warn("Failed to move the picked file [", decodedName, "] to [", target, "] (", Util::errnoText(error),
                  ")");
        FileUtil::removeFile(directory, true);
        return std::string();
    }
    return Platform::fileUrlOfPath(target);
}
} // namespace

bool ChildSession::filePickerResult(const StringVector& tokens)
{
    uint32_t id = 0;
    std::string name;
    if (tokens.size() < 2 || tokens.size() > 3 || !readPickId(tokens[1], id)
        || (tokens.size() == 3 && !Protocol::getTokenString(tokens[2], "name", name)) || isUnsafeName(name))
    {
        sendTextFrameAndLogError("error: cmd=filepickerresult kind=syntax");
        return false;
    }

    std::string answer;
    bool result = true;
    if (!name.empty())
    {
        const std::string decoded = decodeUpToError(name);
        const std::string plainName = stripHexPrefix(decoded);
        if (plainName.empty())
        {
            sendTextFrameAndLogError("error: cmd=filepickerresult kind=syntax");
            result = false;
        }
        else
        {
            answer = movePickedFile(decoded, plainName);
            result = !answer.empty();
            if (!result)
                sendTextFrameAndLogError("error: cmd=filepickerresult kind=failure");
        }
    }

    // The pick belongs to the Document, which alone knows its completion.
    if (auto* owner = dynamic_cast<Document*>(getDocManager()))
        owner->completeFilePick(id, viewId, answer);
    else
        Log::error("Failed to downcast DocumentManagerInterface to Document");
    return result;
}
