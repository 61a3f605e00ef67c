#pragma once
// ChunkedBody: decodes a chunked reply body as it comes off the connection, so that a body cut off
// before its last chunk, or with broken framing, is told from a whole one. Owned by the request that
// reads it, used on that request's thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Platform
{
class ChunkedBody
{
public:
    /// Reads up to size bytes of the connection; 0 once the connection has ended. May throw.
    using Source = std::function<std::size_t(char* buffer, std::size_t size)>;

    explicit ChunkedBody(Source source) : m_source(std::move(source)) {}

    /// Up to size bytes of the body, at least one while the body goes on; 0 once it is whole or has
    /// failed (failed() tells which). Exceptions of the source pass through.
    std::size_t read(char* buffer, std::size_t size);
    bool failed() const { return m_state == State::Failed; }

private:
    enum class State
    {
        Size, // before a chunk-size line
        Data, // inside a chunk
        Whole,
        Failed
    };

    bool fill();
    int next();
    bool readLine(std::string& line);
    bool startChunk();
    bool endChunk();
    std::size_t fail();

    Source m_source;
    State m_state = State::Size;
    std::uint64_t m_left = 0; // of the current chunk
    std::string m_in;
    std::size_t m_at = 0;
};
} // namespace Platform
