// A search result rendered by the office core, sent as one PNG image.

#include <string>
#include <string_view>
#include <vector>

#include "common/Log.hpp"
#include "common/Png.hpp"
#include "common/StringVector.hpp"
#include "kit/ChildSession.hpp"

namespace
{
// Cuts the search text out of the raw message, has the core render the match to a bitmap, and
// answers with one binary frame: a header line, then the PNG bytes. A message without search text
// returns false; a rendering or encoding failure also sends an error frame but returns true, since
// the request itself was well formed.
constexpr std::size_t KeywordLength = 19; // "rendersearchresult "
constexpr std::string_view Header = "rendersearchresult:\n";

/// Not empty, and its pixels fill its width and height (the encoder reads them all).
bool isWholeBitmap(const TOKitBitmap& bitmap)
{
    // The factors are widened before multiplying, so large dimensions do not overflow int. At 4
    // bytes a pixel, a 10 by 10 bitmap needs at least 400 bytes.
    return bitmap.width > 0 && bitmap.height > 0
           && bitmap.pixels.size() >= std::size_t(bitmap.width) * std::size_t(bitmap.height) * 4;
}
} // namespace

bool ChildSession::renderSearchResult(const char* buffer, int length, const StringVector&)
{
    const std::size_t size = length > 0 ? static_cast<std::size_t>(length) : 0;
    // A length of exactly 19 is the keyword alone. Refusing it here also keeps the subtraction
    // below from wrapping around.
    if (size <= KeywordLength)
    {
        sendTextFrameAndLogError("error: cmd=rendersearchresult kind=syntax");
        return false;
    }
    const std::string search(buffer + KeywordLength, size - KeywordLength);

    const std::shared_ptr<TOKitDocument> document = documentInView();
    const TOKitTileMode mode = document->tileMode();
    const TOKitBitmap bitmap = document->renderSearchResultBitmap(search.c_str());
    if (!isWholeBitmap(bitmap))
    {
        sendTextFrameAndLogError("error: cmd=rendersearchresult kind=failure");
        return true;
    }

    std::vector<char> output;
    // Only a guess at the PNG's size; the vector still grows when the image compresses badly.
    output.reserve(Header.size() + bitmap.pixels.size() * 3 / 4);
    output.assign(Header.begin(), Header.end());
    if (!Png::encodeSubBufferToPNG(bitmap.pixels.data(), 0, 0, bitmap.width, bitmap.height, bitmap.width,
                                   bitmap.height, output, mode))
    {
        sendTextFrameAndLogError("error: cmd=rendersearchresult kind=failure");
        return true;
    }

    sendBinaryFrame(output.data(), static_cast<int>(output.size()));
    return true;
}
