// Vector rendering frames of ChildSession and the client's input sequence in
// its replies.

#include <algorithm>

#include <zstd.h>

#include "common/Log.hpp"
#include "kit/ChildSession.hpp"

// The result holds the header bytes followed by one zstd frame. It is empty when compression
// fails, so a caller must test for that before sending.
std::vector<char> ChildSession::zstdFrame(std::string_view header, const char* data, std::size_t length)
{
    // One buffer for header and frame, reserved to the compression bound.
    std::vector<char> frame(header.size() + ZSTD_compressBound(length));
    std::copy(header.begin(), header.end(), frame.begin());
    // Writes straight behind the header. The room left there is exactly the compression bound, so
    // a too small destination cannot be the cause of an error.
    const std::size_t written
        = ZSTD_compress(frame.data() + header.size(), frame.size() - header.size(), data, length, 3);
    if (ZSTD_isError(written))
    {
        Log::warn("Failed to zstd-compress ", header, ": ", ZSTD_getErrorName(written));
        return {};
    }
    frame.resize(header.size() + written);
    return frame;
}

void ChildSession::sendVectorDelta(const std::vector<char>& compressed, std::string_view text)
{
    bool sent = false;
    if (!compressed.empty())
    {
        // The line feed ends the text header, and the compressed bytes start right after it.
        std::string message = "zstdvectorprimitivesdelta:" + getInputSequenceSuffix() + '\n';
        message.append(compressed.begin(), compressed.end());
        sent = sendBinaryFrame(message);
    }
    else
    {
        // Compression failed: the client still gets the delta, uncompressed.
        std::string message = "commandvalues:" + getInputSequenceSuffix() + ' ';
        message.append(text);
        sent = sendTextFrame(message);
    }

    if (!sent)
        Log::warn("Failed to send a vector primitives delta to session [", getId(), "]");
}

std::string ChildSession::getInputSequenceSuffix() const
{
    // Brings its own leading blank, so callers append it directly to a message name. Below 1 there
    // is no sequence to report and nothing is added.
    return inputSequence >= 1 ? " inputSequence=" + std::to_string(inputSequence) : std::string();
}

std::string ChildSession::addInputSequenceToJSON(const std::string& payload) const
{
    // The last brace closes the outermost object, so the new member lands at its end. With
    // sequence 7, {"a":1} becomes {"a":1,"inputSequence":7} and {} becomes {"inputSequence":7},
    // without a comma.
    const std::size_t brace = payload.rfind('}');
    if (inputSequence < 1 || brace == std::string::npos)
        return payload;

    const bool emptyObject = brace > 0 && payload[brace - 1] == '{';
    std::string member = emptyObject ? "\"inputSequence\":" : ",\"inputSequence\":";
    member += std::to_string(inputSequence);
    std::string result = payload;
    result.insert(brace, member);
    return result;
}
