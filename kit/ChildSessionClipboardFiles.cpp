// ChildSession's shared helpers for files handed to the office core: the jail
// document root, writing a file there, the ".uno:" insert commands, pasted
// GIF pictures and file-URL lists (also from the core's clipboard). Run on
// "qvkit_runloop".

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/FileAccess.hpp"
#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/SpookyHash.hpp"
#include "common/StringVector.hpp"
#include "common/Util.hpp"
#include "kit/ChildSession.hpp"
#include "kit/HostHooks.hpp"
#include "kit/SessionUtil.hpp"
#include "kit/TOKit.hpp"
#include "platform/fileurl/FileUrl.hpp"

namespace
{
// Gets files into the office document by two routes. Raw bytes go to a file under the jail
// document root, whose path becomes a file URL, and that URL is wrapped as JSON in the insert
// command posted to this session's view. URL lists, handed in or read from the core's clipboard,
// are filtered down to readable regular files and passed to the core in one call. The list route
// works on whichever view is current, so the view has to be switched before it starts.
struct InsertCommand
{
    std::string command;
    std::string arguments;
};

// Types without a branch of their own, "graphic" among them, fall through to the picture insert.
// Width and height reach only the multimedia command. The URL is escaped first because it is
// pasted between JSON quotes, where a bare quote would end the value early.
InsertCommand insertCommandFor(const std::string& type, const std::string& url, int width, int height)
{
    const std::string escaped = JsonUtil::escapeJSONString(url);
    if (type == "multimedia" || type == "multimediaurl")
        return { ".uno:InsertAVMedia",
                 "{\"URL\":{\"type\":\"string\",\"value\":\"" + escaped +
                     "\"},\"IsLink\":{\"type\":\"boolean\",\"value\":\"false\"},\"Size\":{\"type\":\"any\",\"value\":{"
                     "\"type\":\"com.kelt.varn.awt.Size\",\"value\":{\"Width\":{\"type\":\"long\",\"value\":" +
                     std::to_string(width) + "},\"Height\":{\"type\":\"long\",\"value\":" + std::to_string(height) +
                     "}}}}}" };
    if (type == "comparedocuments" || type == "comparedocumentsurl")
        return { ".uno:CompareDocuments", "{\"URL\":{\"type\":\"string\",\"value\":\"" + escaped + "\"}}" };
    const std::string fileName = "{\"FileName\":{\"type\":\"string\",\"value\":\"" + escaped + "\"}}";
    if (type == "selectbackground")
        return { ".uno:SelectBackground", fileName };
    return { ".uno:InsertGraphic", fileName };
}

/// The first 64-bit half of the content's SpookyHash with both seeds 0.
uint64_t contentHash(const char* data, std::size_t size)
{
    // The hash call takes its seeds from these variables and overwrites them with the result, so
    // fixed starting values give equal content equal hashes.
    uint64_t hash1 = 0;
    uint64_t hash2 = 0;
    SpookyHash::hash128(data, size, &hash1, &hash2);
    return hash1;
}
} // namespace

std::string ChildSession::getQVKitLastError() const
{
    // A session without a manager, or a manager without an office object, yields an empty text.
    const std::shared_ptr<TOKit> office = docManager ? docManager->getQVKit() : nullptr;
    return office ? office->lastErrorText() : std::string();
}

std::string ChildSession::getJailDocRoot() { return ::getJailDocRoot(); }

std::string ChildSession::writeFileToJail(const std::string& path, const char* data, std::size_t size)
{
    std::ofstream stream;
    FileUtil::openOutputFileStream(path, stream, std::ios_base::out | std::ios_base::trunc);
    if (stream.is_open())
    {
        stream.write(data, static_cast<std::streamsize>(size));
        stream.close();
    }
    // Checked after the close, so a failed open, a short write and an error in the final flush all
    // end here; the empty string is the failure result callers test.
    if (!stream)
    {
        Log::error(getLogPrefix(), "Failed to write ", size, " bytes to [", path, "]");
        return std::string();
    }
    return Platform::fileUrlOfPath(path);
}

void ChildSession::postInsertCommand(const std::string& type, const std::string& url, int width, int height)
{
    const InsertCommand insert = insertCommandFor(type, url, width, height);
    Log::trace(getLogPrefix(), "Inserting ", type, ": ", insert.command, ' ', insert.arguments);
    documentInView()->postUnoCommand(insert.command.c_str(), insert.arguments.c_str(), type == "multimediaurl");
}

bool ChildSession::insertPastedGif(const char* data, int size)
{
    const std::string folder = getJailDocRoot() + "insertfile";
    FileUtil::createDirectories(folder);
    // A negative size counts as zero; converted directly it would become a huge unsigned length.
    const std::size_t length = size > 0 ? static_cast<std::size_t>(size) : 0;
    // Named after the content, so equal pictures share one file.
    const std::string path = folder + "/paste-" + Util::toHexPadded(contentHash(data, length), 16, '0') + ".gif";

    const std::string url = writeFileToJail(path, data, length);
    // The client is told of the failure, and no insert command is posted.
    if (url.empty())
    {
        sendTextFrame("pasteresult: fallback");
        return false;
    }
    postInsertCommand("graphic", url, 0, 0);
    sendTextFrame("pasteresult: success");
    return true;
}

std::size_t ChildSession::insertReadableFiles(std::string_view list)
{
    const StringVector entries = StringVector::tokenizeAnyOf(std::string(list), "\r\n");
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < entries.size(); ++i)
    {
        const std::string entry = entries[i];
        // In a URI list a line that starts with '#' is a comment.
        if (entry.starts_with('#'))
            continue;
        const std::string localPath = fileUrlToLocalPath(entry);
        if (localPath.empty())
            continue;
        // A FIFO or a device is refused unopened: a FIFO would hold this loop until written.
        if (FileUtil::isReadableRegularFile(localPath))
            kept.push_back(entry);
        else
            Log::warn(getLogPrefix(), "Skipping the file [", localPath, "] of the list: cannot read it");
    }
    // The core is not called when no entry survives.
    if (kept.empty())
        return 0;

    // These pointers borrow from the strings in kept, which must stay unchanged until insertFiles
    // returns.
    std::vector<const char*> urls;
    for (const std::string& url : kept)
        urls.push_back(url.c_str());
    // The caller has made the view current.
    return relayDocument()->insertFiles(urls.data(), urls.size());
}

bool ChildSession::insertFilesFromClipboard()
{
    // The order matters: contents[0] answers the first type and contents[1] the second. The null
    // ends the array.
    const char* wanted[] = { "text/uri-list", "text/x-nimb-readable-uri-list", nullptr };
    std::vector<std::string> mimeTypes;
    std::vector<std::vector<char>> contents;
    // Called by the "uno" handler, which has made the view current.
    relayDocument()->getClipboard(wanted, mimeTypes, contents, true);
    if (contents.size() != 2 || contents[0].empty())
        return false;

    // The readable list wins when it has content, yet an empty plain list has already ended the
    // call.
    const std::vector<char>& list = contents[1].empty() ? contents[0] : contents[1];
    return insertReadableFiles(std::string_view(list.data(), list.size())) > 0;
}
