/*
 * Keeps position, error and byte order in the base class and leaves GetData and Size to the
 * subclass. Reads run through ReadBytes, which advances the position by what came and records a
 * shortfall; numbers are assembled from those bytes in the set byte order. The first error sticks,
 * so a caller can make several reads and test once at the end.
 */
#include "platform/componentrt/VvStream.hpp"

#include <algorithm>
#include <cstring>

VvStream::~VvStream() = default;

void VvStream::SetError(ErrCode error)
{
    // The first fault is the one reported.
    if (m_error == ERRCODE_NONE)
        m_error = error;
}

sal_uInt64 VvStream::Seek(sal_uInt64 position)
{
    m_position = std::min(position, Size());
    if (m_error == ERRCODE_IO_CANTREAD)
        m_error = ERRCODE_NONE;
    return m_position;
}

sal_uInt64 VvStream::remainingSize()
{
    sal_uInt64 size = Size();
    return size > m_position ? size - m_position : 0;
}

std::size_t VvStream::ReadBytes(void* buffer, std::size_t count)
{
    std::size_t got = count == 0 ? 0 : GetData(m_position, buffer, count);
    m_position += got;
    if (got < count)
        SetError(ERRCODE_IO_CANTREAD);
    return got;
}

template <class T> void VvStream::readNumber(T& value)
{
    unsigned char bytes[sizeof(T)];
    // On a short read the caller's value stays as it was, though the position has moved past the
    // bytes that came.
    if (ReadBytes(bytes, sizeof(T)) != sizeof(T))
        return;
    T result = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
    {
        // Picks the most significant byte first: little-endian bytes 34 12 are taken as 12, then
        // 34, giving 0x1234.
        std::size_t index = m_endian == VvStreamEndian::LITTLE ? sizeof(T) - 1 - i : i;
        result = static_cast<T>((result << 8) | bytes[index]);
    }
    value = result;
}

VvStream& VvStream::ReadUChar(unsigned char& value)
{
    readNumber(value);
    return *this;
}

VvStream& VvStream::ReadUInt16(sal_uInt16& value)
{
    readNumber(value);
    return *this;
}

VvStream& VvStream::ReadUInt32(sal_uInt32& value)
{
    readNumber(value);
    return *this;
}

bool VvStream::StartReadingUnicodeText(rtl_TextEncoding encoding)
{
    sal_uInt64 start = m_position;
    unsigned char mark[3] = {};
    // Peeks with GetData, since ReadBytes would move the position and set an error for a text
    // shorter than three bytes.
    std::size_t got = GetData(start, mark, sizeof(mark));
    bool anyMark = encoding == RTL_TEXTENCODING_DONTKNOW;
    if ((anyMark || encoding == RTL_TEXTENCODING_UTF8) && got == 3 && mark[0] == 0xEF && mark[1] == 0xBB &&
        mark[2] == 0xBF)
        m_position = start + 3;
    else if (anyMark && got >= 2 && mark[0] == 0xFF && mark[1] == 0xFE)
    {
        m_endian = VvStreamEndian::LITTLE;
        m_position = start + 2;
    }
    else if (anyMark && got >= 2 && mark[0] == 0xFE && mark[1] == 0xFF)
    {
        m_endian = VvStreamEndian::BIG;
        m_position = start + 2;
    }
    // Answers whether the stream is free of errors, not whether a mark was found.
    return m_error == ERRCODE_NONE;
}

VvMemoryStream::~VvMemoryStream() = default;

std::size_t VvMemoryStream::GetData(sal_uInt64 position, void* buffer, std::size_t count)
{
    // Without this test the subtraction below would wrap for a position past the end.
    if (position >= m_bytes.size())
        return 0;
    std::size_t got = std::min<std::size_t>(count, m_bytes.size() - position);
    std::memcpy(buffer, m_bytes.data() + position, got);
    return got;
}

rtl::OString read_uInt8s_ToOString(VvStream& stream, std::size_t count)
{
    std::string bytes(count, '\0');
    bytes.resize(stream.ReadBytes(bytes.data(), count));
    return rtl::OString(bytes);
}
