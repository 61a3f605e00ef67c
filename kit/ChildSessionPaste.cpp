// ChildSession's "paste" handler: hands base64 content of the page to the
// core's paste operation in the session's view; GIF pictures of an editable
// session are stored and inserted as a graphic instead. Runs on "qvkit_runloop".

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/SpookyHash.hpp"
#include "common/StringVector.hpp"
#include "common/Util.hpp"
#include "kit/ChildSession.hpp"
#include "kit/TOKit.hpp"

namespace
{
constexpr std::string_view EmbedSourcePrefix = "application/x-quenor-embed-source-xml";

/// The object descriptor's type as the core names it; every other type unchanged.
std::string fullMimeType(const std::string& mimeType)
{
    if (!mimeType.starts_with(EmbedSourcePrefix))
        return mimeType;
    Log::trace("Re-writing garbled mime-type ", mimeType);
    return std::string(EmbedSourcePrefix) + ";windows_formatname=\"Varn Embed Source (XML)\"";
}

/// The decoded content after the first line; empty when missing or not
/// base64, which the page then pastes itself.
std::string decodedContent(const ChildSession& session, const char* buffer, int length)
{
    const std::string_view message(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
    const std::size_t lineEnd = message.find('\n');
    std::string content;
    if (lineEnd == std::string_view::npos)
        return content;
    const std::string error = Util::base64DecodeChecked(message.substr(lineEnd + 1), content);
    if (!error.empty())
        Log::warn(session.getLogPrefix(), "Not pasting content that is not base64: ", error);
    return content;
}

uint64_t firstHashHalf(const std::string& data)
{
    uint64_t hash1 = 0;
    uint64_t hash2 = 0;
    SpookyHash::hash128(data.data(), data.size(), &hash1, &hash2);
    return hash1;
}
} // namespace

bool ChildSession::paste(const char* buffer, int length, const StringVector& tokens)
{
    std::string mimeType;
    if (tokens.size() < 2 || !Protocol::getTokenString(tokens.view(1), "mimetype", mimeType) || mimeType.empty())
    {
        sendTextFrameAndLogError("error: cmd=paste kind=syntax");
        return false;
    }
    mimeType = fullMimeType(mimeType);

    const std::string data = decodedContent(*this, buffer, length);
    if (!data.empty() && mimeType == "image/gif" && !isReadOnly())
        return insertPastedGif(data.data(), static_cast<int>(data.size()));

    std::string result = "fallback";
    if (!data.empty())
    {
        const std::shared_ptr<TOKitDocument> document = documentInView();
        if (Log::isLevelEnabled(Log::Level::Trace))
            Log::trace(getLogPrefix(), "Paste data of size ", data.size(), " bytes and hash ", firstHashHalf(data));
        if (document->pasteData(mimeType.c_str(), data.data(), static_cast<int>(data.size())))
            result = "success";
        else
            Log::warn(getLogPrefix(), "Paste failed ", getQVKitLastError());
    }
    sendTextFrame("pasteresult: " + result);
    return true;
}
