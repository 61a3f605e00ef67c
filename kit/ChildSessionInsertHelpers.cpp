// ChildSession's shared steps of file insertion: where files for the core
// live, writing one, posting its insertion command, and inserting the
// readable files of a URL list. Run-loop thread.

#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <Poco/Path.h>
#include <Poco/URI.h>

#include "common/FileUtil.hpp"
#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/StringVector.hpp"
#include "kit/ChildSession.hpp"
#include "kit/SessionUtil.hpp"

// Callers append "insertfile/" and a name directly, so the trailing slash is part of the contract.
std::string ChildSession::getJailDocRoot() { return "/tmp/user/docs/"; }

// Gives back the URI that the insertion command needs, or an empty string when any step of the
// write failed. An existing file at the path is truncated, which is why insertFile picks a fresh
// folder first.
std::string ChildSession::writeFileToJail(const std::string& path, const char* data, std::size_t size)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file)
        file.write(data, static_cast<std::streamsize>(size));
    // Closed by hand before the check below: buffered bytes may reach the disk only now, and a
    // failed flush shows up in the stream state only after close().
    if (file.is_open())
        file.close();
    if (!file)
    {
        Log::error("Failed to write ", size, " bytes to [", path, "]");
        return std::string();
    }

    // From a Path: the URI's path setter would percent-decode the name.
    return Poco::URI(Poco::Path(path)).toString();
}

void ChildSession::postInsertCommand(const std::string& type, const std::string& url, int width, int height)
{
    // The JSON below is put together by hand, so a quote or backslash in the URL would otherwise
    // end the string value early.
    const std::string escaped = JsonUtil::escapeJSONString(url);
    std::string command;
    std::string arguments;
    if (type == "multimedia" || type == "multimediaurl")
    {
        command = ".uno:InsertAVMedia";
        arguments = "{\"URL\":{\"type\":\"string\",\"value\":\"" + escaped +
                    "\"},\"IsLink\":{\"type\":\"boolean\",\"value\":\"false\"},\"Size\":{\"type\":\"any\",\"value\":"
                    "{\"type\":\"com.kelt.varn.awt.Size\",\"value\":{\"Width\":{\"type\":\"long\",\"value\":" +
                    std::to_string(width) + "},\"Height\":{\"type\":\"long\",\"value\":" + std::to_string(height) +
                    "}}}}}";
    }
    else if (type == "comparedocuments" || type == "comparedocumentsurl")
    {
        command = ".uno:CompareDocuments";
        arguments = "{\"URL\":{\"type\":\"string\",\"value\":\"" + escaped + "\"}}";
    }
    else
    {
        command = type == "selectbackground" ? ".uno:SelectBackground" : ".uno:InsertGraphic";
        arguments = "{\"FileName\":{\"type\":\"string\",\"value\":\"" + escaped + "\"}}";
    }

    Log::trace("Inserting ", type, ": ", command, " ", arguments);
    documentInView()->postUnoCommand(command.c_str(), arguments.c_str(), type == "multimediaurl");
}

// Inserts all usable entries with one call, so the core gets them as a single batch.
// insertFileList calls documentInView() before coming here. The result is what insertFiles
// returns, or 0 without calling it when no entry is left.
std::size_t ChildSession::insertReadableFiles(std::string_view list)
{
    const StringVector entries = StringVector::tokenizeAnyOf(std::string(list), "\r\n");
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < entries.size(); ++i)
    {
        std::string url = entries[i];
        if (url.empty() || url[0] == '#')
            continue;
        const std::string path = fileUrlToLocalPath(url);
        if (path.empty())
            continue;
        std::ifstream file;
        // Opened only to probe that it can be read; the stream closes at the end of the pass, and
        // the core is given the URL, not the path.
        FileUtil::openInputFileStream(path, file);
        if (!file.is_open())
        {
            Log::warn("Skipping the file [", path, "] of the list: cannot read it");
            continue;
        }
        urls.push_back(std::move(url));
    }
    if (urls.empty())
        return 0;

    // Filled only once urls is complete: a push_back that reallocates could move the strings and
    // leave earlier c_str() pointers dangling. The array borrows from urls, so both must outlive
    // the call.
    std::vector<const char*> pointers;
    pointers.reserve(urls.size());
    for (const std::string& url : urls)
        pointers.push_back(url.c_str());
    return relayDocument()->insertFiles(pointers.data(), pointers.size());
}
