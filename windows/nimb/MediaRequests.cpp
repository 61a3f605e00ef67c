/*
 * Answers a web view's intercepted media requests from the files that a document broker knows. The
 * URI yields a tag and a document, the document's key finds the broker, the broker names the file,
 * and the Range header decides between a 200 with the whole file and a 206 with a slice in a
 * MediaRangeStream. Answers with and without a body all go through setResponse. Two kinds of
 * failure are kept apart: a 404 or 416 is an answer, while a failure code leaves the request
 * without one.
 */
#include "windows/nimb/MediaRequests.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>

#include <Poco/URI.h>

#include "common/Log.hpp"
#include "common/Util.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/MIRLWSD.hpp"
#include "wsd/RequestDetails.hpp"
#include "windows/nimb/MediaRangeStream.hpp"

using namespace Platform;

namespace
{
/// One partial answer never carries more.
constexpr std::uint64_t MaxRangeBytes = 0x400000;

struct MediaRequest
{
    bool subtitle = false;
    std::string tag;
    std::string documentUri;
};

// Takes digits only, so a sign, a space or an empty text gives nothing. The checked arithmetic
// refuses what does not fit 64 bits: 18446744073709551615 passes, 18446744073709551616 does not.
std::optional<std::uint64_t> parseNumber(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return std::nullopt;
        if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, c - '0', &value))
            return std::nullopt;
    }
    return value;
}

// Takes over a string from the COM task allocator: it is copied, then freed, so the caller must
// not use the pointer again. Null becomes an empty string.
std::u16string takeTaskString(LPWSTR text)
{
    std::u16string copy = text ? text : u"";
    coTaskMemFree(text);
    return copy;
}

/// The request's URI in UTF-8; failures are logged.
HRESULT getRequestUri(ICoreWebView2WebResourceRequestedEventArgs* args, ComPtr<ICoreWebView2WebResourceRequest>& request,
                      std::string& uri)
{
    HRESULT hr = args->get_Request(&request);
    if (failed(hr))
    {
        Log::error("get_Request() failed");
        return hr;
    }
    LPWSTR text = nullptr;
    hr = request->get_Uri(&text);
    if (failed(hr))
    {
        Log::error("get_Uri() failed");
        return hr;
    }
    uri = Util::wideToUtf8(takeTaskString(text));
    return S_OK;
}

/// The media request a URI names, or nothing (logged) when it names none.
std::optional<MediaRequest> parseMediaRequest(const std::string& uriText)
{
    // Poco throws on a URI it cannot parse; webResourceRequestedHandler catches that.
    const Poco::URI uri(uriText);
    const std::string& path = uri.getPath();
    if (path != "/media" && path != "/mediavtt" && path != "/mirl/media" && path != "/mirl/mediavtt")
    {
        Log::warn("Unhandled path [", path, ']');
        return std::nullopt;
    }
    MediaRequest request;
    request.subtitle = path.ends_with("vtt");
    // Names are matched with their case, values arrive percent-decoded, and of a repeated
    // parameter the last one wins.
    for (const auto& [key, value] : uri.getQueryParameters())
    {
        if (key == "Tag")
            request.tag = value;
        else if (key == "WOPISrc")
            request.documentUri = value;
    }
    if (request.tag.empty() || request.documentUri.empty())
    {
        Log::error("Missing WOPISrc or Tag in [", uriText, ']');
        return std::nullopt;
    }
    return request;
}

/// "file://C:/x" (two slashes before a drive letter) as "file:///C:/x".
void repairDriveLetter(std::string& uri)
{
    if (uri.size() > 10 && std::isalpha(static_cast<unsigned char>(uri[7])) && uri[8] == ':')
        uri = "file:///" + uri.substr(7, 1) + ':' + uri.substr(9);
}

std::u16string wide(const std::string& text) { return Util::utf8ToWide(text); }

HRESULT notFound(ICoreWebView2Environment* environment, ICoreWebView2WebResourceRequestedEventArgs* args)
{
    return respondWithoutBody(environment, args, 404, u"Not Found", u"");
}

/// The Range header's value; nothing when there is none or it cannot be read.
std::optional<std::string> rangeHeaderOf(ICoreWebView2WebResourceRequest* request)
{
    ComPtr<ICoreWebView2HttpRequestHeaders> headers;
    BOOL contains = FALSE;
    // A missing header is no error: it makes serveFile send the whole file.
    if (failed(request->get_Headers(&headers)) || !headers || failed(headers->Contains(u"Range", &contains)) ||
        !contains)
        return std::nullopt;
    LPWSTR value = nullptr;
    if (failed(headers->GetHeader(u"Range", &value)))
    {
        // The pointer is null unless the call stored something, and freeing null does nothing.
        coTaskMemFree(value);
        return std::nullopt;
    }
    return Util::wideToUtf8(takeTaskString(value));
}

// Creates the response and attaches it to the request. The content may be null, for an answer
// without a body.
HRESULT setResponse(ICoreWebView2Environment* environment, ICoreWebView2WebResourceRequestedEventArgs* args,
                    IStream* content, int status, const char16_t* reason, const std::u16string& headers)
{
    ComPtr<ICoreWebView2WebResourceResponse> response;
    HRESULT hr = environment->CreateWebResourceResponse(content, status, reason, headers.c_str(), &response);
    if (failed(hr))
    {
        Log::error("CreateWebResourceResponse() failed");
        return hr;
    }
    hr = args->put_Response(response.Get());
    if (failed(hr))
        Log::error("put_Response() failed");
    return hr;
}

/// Serves the file at path, the whole of it or the asked range.
HRESULT serveFile(ICoreWebView2Environment* environment, ICoreWebView2WebResourceRequestedEventArgs* args,
                  ICoreWebView2WebResourceRequest* request, const std::string& path, bool subtitle)
{
    // The file is opened without denying anything to others, so they can go on using it while it
    // is served.
    ComPtr<IStream> file;
    HRESULT hr = shCreateStreamOnFileEx(wide(path).c_str(), STGM_READ | STGM_SHARE_DENY_NONE, FILE_ATTRIBUTE_NORMAL,
                                        FALSE, nullptr, &file);
    if (failed(hr))
    {
        Log::error("Cannot open [", path, "]: ", hr);
        return notFound(environment, args);
    }
    STATSTG stat;
    // No name is asked for, so stat holds no string that would have to be freed.
    hr = file->Stat(&stat, STATFLAG_NONAME);
    if (failed(hr))
    {
        Log::error("Cannot stat [", path, "]: ", hr);
        return notFound(environment, args);
    }
    const std::uint64_t size = stat.cbSize;
    std::string headers = std::string("Content-Type: ") + (subtitle ? "text/vtt" : "application/octet-stream") +
                          "\r\nAccess-Control-Allow-Origin: *\r\nAccept-Ranges: bytes\r\nCache-Control: no-store\r\n";
    ByteRange range{0, size};
    bool partial = false;
    if (const std::optional<std::string> value = rangeHeaderOf(request))
    {
        const std::optional<ByteRange> asked = parseRangeHeader(*value, size);
        if (!asked)
        {
            // A malformed header or one with several ranges ends here too, not only a range beyond
            // the end.
            Log::warn("Unsatisfiable range [", *value, "] for [", path, "] of ", size, " bytes");
            return respondWithoutBody(environment, args, 416, u"Range Not Satisfiable",
                                      wide("Content-Range: bytes */" + std::to_string(size) + "\r\n"));
        }
        // Long ranges are cut to the limit. For a file of 10000000 bytes, "bytes=0-" becomes [0,
        // 4194304), sent as "bytes 0-4194303/10000000" with a length of 4194304. The total in that
        // header lets the reader ask for the rest.
        range = {asked->first, std::min(asked->second, asked->first + MaxRangeBytes)};
        partial = true;
        // Content-Range includes its last byte and ByteRange does not, hence the subtraction. It
        // cannot wrap, because parseRangeHeader never returns an empty range.
        const std::string last = std::to_string(range.second - 1);
        Log::debug("Media request for bytes ", range.first, '-', last, " of ", size, " [", path, ']');
        headers += "Content-Range: bytes " + std::to_string(range.first) + '-' + last + '/' + std::to_string(size) +
                   "\r\n";
    }
    headers += "Content-Length: " + std::to_string(range.second - range.first) + "\r\n";
    if (!partial)
        return setResponse(environment, args, file.Get(), 200, u"OK", wide(headers));
    // The slice holds its own reference on the file, so the local pointer may go while the web
    // view still reads.
    ComPtr<IStream> content = Make<MediaRangeStream>(file.Get(), range.first, range.second - range.first);
    return setResponse(environment, args, content.Get(), 206, u"Partial Content", wide(headers));
}

HRESULT handleMediaRequest(ICoreWebView2Environment* environment, ICoreWebView2WebResourceRequestedEventArgs* args)
{
    ComPtr<ICoreWebView2WebResourceRequest> request;
    std::string uri;
    HRESULT hr = getRequestUri(args, request, uri);
    if (failed(hr))
        return hr;
    std::optional<MediaRequest> media = parseMediaRequest(uri);
    if (!media)
        return E_FAIL;
    // Has to happen before the key is computed, so that the broker is looked up by the repaired
    // form.
    repairDriveLetter(media->documentUri);

    std::string docKey;
    try
    {
        docKey = RequestDetails::getDocKey(RequestDetails::sanitizeURI(media->documentUri));
    }
    catch (const std::exception& exc)
    {
        Log::error("Invalid WOPISrc [", media->documentUri, "]: ", exc.what());
        return notFound(environment, args);
    }
    const std::shared_ptr<DocumentBroker> broker = findDocumentBroker(docKey);
    if (!broker)
    {
        Log::error("No DocBroker for WOPISrc [", media->documentUri, ']');
        return E_FAIL;
    }
    // The same tag serves both kinds of request; the field chosen here decides which path the
    // broker returns.
    const std::string member = media->subtitle ? "str" : "url";
    std::string path = broker->getEmbeddedMediaPath(media->tag, member);
    if (path.empty())
    {
        Log::debug("No media path for tag [", media->tag, "] field [", member, ']');
        return notFound(environment, args);
    }
    // "/C:/media/a.mp4" becomes "C:/media/a.mp4": the slash that a file URI puts before the drive
    // letter is no part of a Windows path.
    if (path.size() > 4 && path[0] == '/' && path[2] == ':' && path[3] == '/')
        path.erase(0, 1);
    return serveFile(environment, args, request.Get(), path, media->subtitle);
}
} // namespace

// For a file of 1000 bytes, "bytes=0-499" gives [0, 500), "bytes=900-" gives [900, 1000),
// "bytes=-200" gives [800, 1000) and "bytes=1000-" gives nothing.
std::optional<ByteRange> parseRangeHeader(std::string_view value, std::uint64_t size)
{
    constexpr std::string_view Unit = "bytes=";
    if (!value.starts_with(Unit) || value.find(',') != std::string_view::npos)
        return std::nullopt;
    const std::string_view spec = value.substr(Unit.size());
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const std::string_view first = spec.substr(0, dash);
    const std::string_view second = spec.substr(dash + 1);
    if (first.empty())
    {
        const std::optional<std::uint64_t> suffix = parseNumber(second);
        if (!suffix || size == 0 || *suffix == 0)
            return std::nullopt;
        // A suffix longer than the file means all of it; the subtraction alone would wrap below 0.
        return ByteRange{*suffix > size ? 0 : size - *suffix, size};
    }
    const std::optional<std::uint64_t> start = parseNumber(first);
    // This also rules out an empty file, so size - 1 further down cannot wrap.
    if (!start || *start >= size)
        return std::nullopt;
    if (second.empty())
        return ByteRange{*start, size};
    const std::optional<std::uint64_t> last = parseNumber(second);
    if (!last || *last < *start)
        return std::nullopt;
    // An end past the file is cut to its size. The comparison comes before the addition, so that 1
    // is never added to the largest 64-bit number.
    return ByteRange{*start, *last >= size - 1 ? size : *last + 1};
}

HRESULT respondWithoutBody(ICoreWebView2Environment* environment, ICoreWebView2WebResourceRequestedEventArgs* args,
                           int status, const char16_t* reason, const std::u16string& extraHeaders)
{
    return setResponse(environment, args, nullptr, status, reason,
                       u"Access-Control-Allow-Origin: *\r\nContent-Length: 0\r\n" + extraHeaders);
}

// Standard exceptions end here, because they must not travel through the COM callback into the web
// view.
HRESULT webResourceRequestedHandler(ICoreWebView2Environment* environment, ICoreWebView2*,
                                    ICoreWebView2WebResourceRequestedEventArgs* args)
{
    try
    {
        return handleMediaRequest(environment, args);
    }
    catch (const std::exception& exc)
    {
        // A URI that does not parse, or a failure inside the broker: no answer.
        Log::error("Media request failed: ", exc.what());
        return E_FAIL;
    }
}

ComPtr<ICoreWebView2WebResourceRequestedEventHandler>
mediaRequestHandler(ComPtr<ICoreWebView2Environment> environment)
{
    // The lambda's copy of the ComPtr keeps the environment alive for as long as the handler
    // exists.
    return Callback<ICoreWebView2WebResourceRequestedEventHandler>(
        [environment](ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args) {
            return webResourceRequestedHandler(environment.Get(), sender, args);
        });
}
