// Fuzz target: the bytes after a chunked reply's header, as a connection hands them over in pieces
// (the first input byte sets the piece size). Nothing may crash or read past what came; the body
// is never longer than the bytes that came, and once it has ended it stays ended.

#include "FuzzCheck.hpp"

#include "platform/win32/ChunkedBody.hpp"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t piece = std::size_t(data[0]) + 1;
    std::string_view connection = Fuzz::text(data + 1, size - 1);
    const std::size_t total = connection.size();
    Platform::ChunkedBody body([&](char* buffer, std::size_t wanted) {
        const std::size_t count = std::min({wanted, piece, connection.size()});
        std::copy_n(connection.data(), count, buffer); // the data of an empty view may be null
        connection.remove_prefix(count);
        return count;
    });
    std::size_t bodyBytes = 0;
    char buffer[300];
    const std::size_t asked = piece % sizeof buffer + 1;
    for (std::size_t got = body.read(buffer, asked); got > 0; got = body.read(buffer, asked))
    {
        Fuzz::check(got <= asked, "a read gave more than asked");
        bodyBytes += got;
        Fuzz::check(bodyBytes <= total, "the body is longer than the bytes that came");
    }
    const bool failed = body.failed();
    Fuzz::check(body.read(buffer, asked) == 0 && body.failed() == failed, "an ended body went on");
    return 0;
}
