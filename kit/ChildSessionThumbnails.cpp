// ChildSession's thumbnails: after a save as, small PNG previews of the saved
// file are written next to it, one per box of the load line's
// "thumbnailSizes". Nothing reaches the client; the outcome shows in the
// files and the log.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/Anonymizer.hpp"
#include "common/ErrnoText.hpp"
#include "common/FileAccess.hpp"
#include "common/FileReplace.hpp"
#include "common/Log.hpp"
#include "common/StringVector.hpp"
#include "common/Util.hpp"
#include "kit/ChildSession.hpp"
#include "kit/SessionUtil.hpp"

namespace
{
/// Twips a spreadsheet thumbnail covers per pixel (96 pixels per inch).
constexpr int TwipsPerPixel = 15;

/// What is painted for every box.
struct ThumbnailArea
{
    // The origin stays at 0, 0 except for text documents, where it is the corner of the first
    // page.
    int x = 0;
    int y = 0;
    // Both sides stay 0 for a spreadsheet, whose area is worked out from each box in
    // renderThumbnails.
    int width = 0;
    int height = 0;
    // Set to the first part's id, except for text documents, where it stays empty.
    std::string partId;
    bool partFlag = false;
    bool spreadsheet = false;
};

std::string boxName(const std::pair<int, int>& box)
{
    return std::to_string(box.first) + 'x' + std::to_string(box.second);
}

// Both the removal of old thumbnails and the writing of new ones take the name from here, so they
// always agree on the file.
std::string thumbnailPath(const std::string& path, const std::pair<int, int>& box)
{
    return thumbnailFileName(path, boxName(box));
}

/// The first page's "x, y, width, height"; nothing unless exactly four integers.
std::optional<ThumbnailArea> firstPage(const std::string& rectangles)
{
    // Only the text before the first ';' counts. Without a ';' find returns npos and substr takes
    // the whole string as one page.
    const StringVector fields = StringVector::tokenize(rectangles.substr(0, rectangles.find(';')), ',');
    if (fields.size() != 4)
        return std::nullopt;
    int values[4] = {};
    for (std::size_t i = 0; i < 4; ++i)
        if (!Util::parseInteger(fields.view(i), values[i]))
            return std::nullopt;
    ThumbnailArea area;
    area.x = values[0];
    area.y = values[1];
    area.width = values[2];
    area.height = values[3];
    return area;
}

/// Writes the PNG bytes to path; false (and an error line) when the file cannot be written whole.
bool writePng(const std::string& path, const std::vector<char>& png)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file)
        file.write(png.data(), static_cast<std::streamsize>(png.size()));
    // Closing flushes the buffer, and an error such as a full disk may show only then. The
    // destructor would hide it, so the file is closed before the final check. A failed open skips
    // both steps and ends in the same branch.
    if (file)
        file.close();
    if (!file)
    {
        Log::error("Failed to write ", png.size(), " bytes to [", path, "]");
        return false;
    }
    return true;
}
} // namespace

// Fits the area into the box with its proportions kept. An area of 12240 x 15840 in a 256 x 256
// box compares 3133440 with 4055040, so the height fills the box and the width is 3133440 / 15840,
// cut to 197.
std::pair<int, int> ChildSession::thumbnailCanvas(int64_t areaWidth, int64_t areaHeight, int boxWidth, int boxHeight)
{
    // Keeps zero from the divisions below and negative sizes from turning huge in the unsigned
    // casts.
    if (areaWidth <= 0 || areaHeight <= 0)
        return { 1, 1 };
    const auto w = static_cast<uint64_t>(boxWidth);
    const auto h = static_cast<uint64_t>(boxHeight);
    const auto W = static_cast<uint64_t>(areaWidth);
    const auto H = static_cast<uint64_t>(areaHeight);
    // A very long, thin area would round down to 0 pixels: 100000 x 100 in a 256 x 256 box gives a
    // height of 25600 / 100000, raised here to 1.
    const auto atLeastOne = [](uint64_t value) { return static_cast<int>(std::max<uint64_t>(value, 1)); };
    // Cross-multiplied form of W / H > w / h, which needs no fractions: true when the area is
    // wider in proportion than the box, so that the width is the limit.
    if (W * h > H * w)
        return { boxWidth, atLeastOne(H * w / W) };
    return { atLeastOne(W * h / H), boxHeight };
}

// Reports problems only to the log: standard exceptions end here, so a failed preview does not
// reach the caller as an error.
void ChildSession::renderThumbnails(const std::string& path)
{
    const std::string anonymized = Util::anonymizeUrl(path);
    const std::string skipped = "No thumbnails of [" + anonymized + "]: ";
    try
    {
        // Old thumbnails go first, so a skipped or failed run leaves none of a requested size.
        for (const auto& box : thumbnailSizes)
            FileUtil::removeFile(thumbnailPath(path, box));
        if (thumbnailSizes.empty())
            return;

        if (getDocManager()->isDocPasswordProtected())
        {
            Log::debug(getLogPrefix(), skipped, "the document is password protected");
            return;
        }
        if (!watermarkText().empty())
        {
            Log::debug(getLogPrefix(), skipped, "the session has a watermark");
            return;
        }

        const std::shared_ptr<TOKitDocument> document = getDocManager()->getQVKitDocument();
        // Makes this session's view the current one before the edit mode and sizes are queried and
        // the tiles painted.
        document->switchToView(viewId);
        ThumbnailArea area;
        switch (document->documentType())
        {
            case TOKIT_DOCTYPE_PRESENTATION:
            case TOKIT_DOCTYPE_DRAWING:
            {
                const int mode = document->editMode();
                // Modes 0 and 1 go on; from 2 up the first page would not be a plain slide.
                if (mode >= 2)
                {
                    Log::debug(getLogPrefix(), skipped, "the view shows the notes or handout pages, edit mode ", mode);
                    return;
                }
                int64_t width = 0;
                int64_t height = 0;
                document->documentSize(width, height);
                area.width = static_cast<int>(width);
                area.height = static_cast<int>(height);
                area.partId = document->partIdAtIndex(0, 0);
                area.partFlag = true;
                break;
            }
            // No size is asked for here: the loop below covers as much of the first sheet as each
            // box holds.
            case TOKIT_DOCTYPE_SPREADSHEET:
                area.partId = document->partIdAtIndex(0, 0);
                area.spreadsheet = true;
                break;
            case TOKIT_DOCTYPE_TEXT:
            {
                const std::string rectangles = document->pageRectangles();
                const std::optional<ThumbnailArea> page = firstPage(rectangles);
                if (!page)
                {
                    Log::error(getLogPrefix(), skipped, "cannot read the page rectangles [", rectangles, "]");
                    return;
                }
                // Replaces the whole struct, so the part id is empty and both flags are false for
                // text.
                area = *page;
                break;
            }
            default:
                Log::debug(getLogPrefix(), skipped, "the document type has no page to paint");
                return;
        }

        // Each box stands alone: a failure is logged and the loop goes on with the next size.
        for (const auto& box : thumbnailSizes)
        {
            const auto [boxWidth, boxHeight] = box;
            int areaWidth = area.width;
            int areaHeight = area.height;
            std::pair<int, int> canvas{ boxWidth, boxHeight };
            if (area.spreadsheet)
            {
                // The canvas is the full box here, and the area follows from it at a fixed scale:
                // a 256 x 128 box shows 3840 x 1920 twips from the sheet's top left corner.
                areaWidth = boxWidth * TwipsPerPixel;
                areaHeight = boxHeight * TwipsPerPixel;
            }
            else
                canvas = thumbnailCanvas(area.width, area.height, boxWidth, boxHeight);

            std::vector<char> png;
            if (!renderTileToPng(canvas.first, canvas.second, area.x, area.y, areaWidth, areaHeight, area.partId,
                                 area.partFlag, png))
            {
                Log::error(getLogPrefix(), "Failed to encode the ", boxName(box), " thumbnail of [", anonymized, "]");
                continue;
            }

            const std::string target = thumbnailPath(path, box);
            std::string temporary;
            // The temporary file lies beside the target so that the rename below stays within one
            // file system, where it replaces the name in one step.
            const int fd = FileUtil::createTemporaryBeside(target, 0666, temporary);
            if (fd < 0)
            {
                // Saved at once, since the calls made while logging may change errno.
                const int error = errno;
                Log::error(getLogPrefix(), "Failed to create a file beside [", target, "] (", Util::errnoName(error),
                           ": ", std::strerror(error), ")");
                continue;
            }
            // The descriptor served only to create the file under an unused name; writePng opens
            // it again by path.
            FileUtil::closeDescriptor(fd);
            if (!writePng(temporary, png))
            {
                // Removes the partial file. The old thumbnail was deleted at the start, so this
                // size is left without one.
                FileUtil::removeFile(temporary);
                continue;
            }

            // The target name appears only after the PNG is written and closed, so a reader never
            // finds a half-written thumbnail there.
            if (std::rename(temporary.c_str(), target.c_str()) != 0)
            {
                const int error = errno;
                Log::error(getLogPrefix(), "Failed to rename [", temporary, "] to [", target, "] (",
                           Util::errnoName(error), ": ", std::strerror(error), ")");
                FileUtil::removeFile(temporary);
                continue;
            }
            Log::debug(getLogPrefix(), "Wrote the ", canvas.first, 'x', canvas.second, " pixel thumbnail [",
                       Util::anonymizeUrl(target), "]");
        }
    }
    catch (const std::exception& exc)
    {
        Log::error(getLogPrefix(), "Failed to render the thumbnails of [", anonymized, "]: ", exc.what());
    }
}
