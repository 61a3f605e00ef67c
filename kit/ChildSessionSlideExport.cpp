// Chosen slides of the presentation written by the office core as a
// presentation file of their own and sent to the client in one message.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/FileAccess.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "common/TempFolders.hpp"
#include "common/Util.hpp"
#include "kit/ChildSession.hpp"
#include "kit/SessionUtil.hpp"
#include "platform/fileurl/FileUrl.hpp"

namespace
{
// Has the core write the chosen slides to a file in a fresh temporary directory, reads that file
// back behind a status line and sends both as one binary frame. The request passes through
// readPageLists, then the core's export, then readSlideExport, whose outcome picks the answer.
// Failures at these stages are answered by a text frame with a JSON status, and the handler
// returns what sending gives, so a refused request does not by itself return false.
constexpr int MaxExportSize = 100 * 1024 * 1024;
constexpr std::string_view WrittenHeader = "exportslides: {\"status\":\"written\"}\n";

/// The non-empty comma-separated entries of value; false when there is none or one fails isValid.
template <typename Check> bool splitEntries(const std::string& value, Check isValid, std::vector<std::string>& entries)
{
    const StringVector fields = StringVector::tokenize(value, ',');
    for (std::size_t i = 0; i < fields.size(); ++i)
    {
        // Empty fields are skipped, so "1,,3" yields 1 and 3, while "," yields nothing and counts
        // as a failure.
        if (fields[i].empty())
            continue;
        if (!isValid(fields[i]))
            return false;
        entries.push_back(fields[i]);
    }
    return !entries.empty();
}

std::string joinEntries(const std::vector<std::string>& entries)
{
    // An empty text stands for "no entry yet". This relies on entries not being empty, which
    // splitEntries ensures.
    std::string text;
    for (const std::string& entry : entries)
        text += (text.empty() ? "" : ",") + entry;
    return text;
}

/// Reads the page lists of the request; false after logging why it is malformed.
bool readPageLists(const StringVector& tokens, std::vector<std::string>& parts, std::vector<std::string>& guids)
{
    std::string slides;
    std::string slideIds;
    // At most one list token is taken, so at most one of the two lists is filled. A bare command
    // passes as well and leaves both empty, which hands the core an empty page list.
    if (tokens.size() > 2
        || (tokens.size() == 2 && !Protocol::getTokenString(tokens[1], "slides", slides)
            && !Protocol::getTokenString(tokens[1], "guids", slideIds)))
    {
        Log::error("exportslides: the request names no pages this document can write");
        return false;
    }

    const auto isPart = [](const std::string& entry) { return Util::isNumericOrGuid(entry); };
    if (!slides.empty() && !splitEntries(slides, isPart, parts))
    {
        Log::error("exportslides: [", slides, "] is no list of parts");
        return false;
    }
    const auto isGuid = [](const std::string& entry) { return isBracedGuid(entry); };
    if (!slideIds.empty() && !splitEntries(slideIds, isGuid, guids))
    {
        Log::error("exportslides: [", slideIds, "] is no list of slide identifiers");
        return false;
    }
    return true;
}
} // namespace

ChildSession::SlideExportRead ChildSession::readSlideExport(const std::string& path, std::vector<char>& answer)
{
    answer.clear();
    struct stat status{};
    // A file of exactly 104857600 bytes still passes. A failed stat decides nothing here: the read
    // below then settles the outcome.
    if (FileUtil::statFile(path, status) == 0 && status.st_size > MaxExportSize)
    {
        Log::error("exportslides: the pages of this document come to ", static_cast<int64_t>(status.st_size),
                   " bytes, over the ", MaxExportSize, " one export carries");
        return SlideExportRead::TooLarge;
    }

    // The status line goes in first because the client gets header and file in one message.
    answer.assign(WrittenHeader.begin(), WrittenHeader.end());
    // A read of zero bytes counts as failure too, and the vector is cleared so that no header is
    // left without a file behind it.
    if (FileUtil::readFile(path, answer, MaxExportSize) <= 0)
    {
        answer.clear();
        return SlideExportRead::Failed;
    }
    return SlideExportRead::Read;
}

bool ChildSession::exportSlides(const StringVector& tokens)
{
    std::vector<std::string> parts;
    std::vector<std::string> guids;
    if (!readPageLists(tokens, parts, guids))
        return sendTextFrame("exportslides: {\"status\":\"failed\",\"kind\":\"syntax\"}");

    const std::string directory = FileUtil::createRandomTmpDir();
    if (directory.empty())
    {
        Log::error("exportslides: there is no directory of this document's own to write in");
        return sendTextFrame("exportslides: {\"status\":\"failed\",\"kind\":\"failed\"}");
    }

    // Starts as Failed, so an export the core refuses needs no branch of its own.
    SlideExportRead outcome = SlideExportRead::Failed;
    std::vector<char> answer;
    {
        // The inner block ends the guard's life before any answer is sent. By then the file's
        // content is in memory, so the directory is no longer needed.
        const FileRemoveGuard removeDirectory(directory, true);
        const std::string target = directory + "/sourceslides.odp";
        const std::string targetUrl = Platform::fileUrlOfPath(target);
        const std::string pageList = joinEntries(guids.empty() ? parts : guids);
        if (documentInView()->exportSlides(pageList.c_str(), targetUrl.c_str()))
            outcome = readSlideExport(target, answer);
    }

    if (outcome == SlideExportRead::TooLarge)
        return sendTextFrame("exportslides: {\"status\":\"failed\",\"kind\":\"toolarge\"}");
    if (outcome == SlideExportRead::Failed)
    {
        Log::error("exportslides: the pages of this document were not written");
        return sendTextFrame("exportslides: {\"status\":\"failed\",\"kind\":\"failed\"}");
    }
    // The cast to int holds: the size limit plus the short header stays far below INT_MAX.
    return sendBinaryFrame(answer.data(), static_cast<int>(answer.size()));
}
