#include "platform/win32/ChunkedBody.hpp"

#include <algorithm>
#include <cstring>

namespace Platform
{
namespace
{
constexpr std::size_t Refill = 4096;
// A chunk-size line with its extensions; far beyond what a sound server sends.
constexpr std::size_t MaxLine = 4096;
constexpr std::size_t MaxSizeDigits = 16;

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

// False once the connection has ended and every byte it gave is used.
bool ChunkedBody::fill()
{
    if (m_at == m_in.size())
    {
        m_in.resize(Refill);
        m_in.resize(m_source(m_in.data(), m_in.size()));
        m_at = 0;
    }
    return m_at < m_in.size();
}

int ChunkedBody::next() { return fill() ? static_cast<unsigned char>(m_in[m_at++]) : -1; }

// One line without its CR LF (or bare LF); false when the connection ends first or it is too long.
bool ChunkedBody::readLine(std::string& line)
{
    line.clear();
    for (int c = next(); c != '\n'; c = next())
    {
        if (c < 0 || line.size() == MaxLine)
            return false;
        line += static_cast<char>(c);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

// The chunk-size line: hex digits, then optional white space and extensions after ";".
bool ChunkedBody::startChunk()
{
    std::string line;
    if (!readLine(line))
        return false;
    std::size_t digits = 0;
    m_left = 0;
    for (; digits < line.size() && hexValue(line[digits]) >= 0; ++digits)
    {
        if (digits == MaxSizeDigits)
            return false;
        m_left = m_left << 4 | static_cast<std::uint64_t>(hexValue(line[digits]));
    }
    const std::size_t rest = line.find_first_not_of(" \t", digits);
    if (digits == 0 || (rest != std::string::npos && line[rest] != ';'))
        return false;
    // The last chunk makes the body whole; its trailer is of no use on a connection used once.
    m_state = m_left == 0 ? State::Whole : State::Data;
    return true;
}

// The CR LF after a chunk's data.
bool ChunkedBody::endChunk()
{
    std::string line;
    if (!readLine(line) || !line.empty())
        return false;
    m_state = State::Size;
    return true;
}

std::size_t ChunkedBody::fail()
{
    m_state = State::Failed;
    return 0;
}

std::size_t ChunkedBody::read(char* buffer, std::size_t size)
{
    while (size > 0)
    {
        switch (m_state)
        {
        case State::Whole:
        case State::Failed:
            return 0;
        case State::Size:
            if (!startChunk())
                return fail();
            break;
        case State::Data:
        {
            if (!fill())
                return fail(); // cut off inside the chunk
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(
                {m_left, static_cast<std::uint64_t>(size), static_cast<std::uint64_t>(m_in.size() - m_at)}));
            std::memcpy(buffer, m_in.data() + m_at, count);
            m_at += count;
            m_left -= count;
            if (m_left == 0 && !endChunk())
                m_state = State::Failed; // the bytes read are handed out; the next read fails
            return count;
        }
        }
    }
    return 0;
}
} // namespace Platform
