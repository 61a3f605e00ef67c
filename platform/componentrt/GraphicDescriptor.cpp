/*
 * Recognises a graphic format by comparing bytes of the stream with known signatures. Detect reads
 * the head and a second mark further in, restores the position, and only then tests the formats in
 * turn, keeping the result for GetFileFormat.
 */
#include "platform/componentrt/GraphicDescriptor.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace
{
constexpr std::size_t HEAD = 18;
constexpr sal_uInt64 PCD_MARK_OFFSET = 2048; // the Image Pac's identification sector

// The length is checked first, so the zero bytes that fill up a short read are not compared.
bool startsWith(const unsigned char* head, std::size_t got, std::string_view magic)
{
    return got >= magic.size() && std::memcmp(head, magic.data(), magic.size()) == 0;
}

bool isBitmap(const unsigned char* head, std::size_t got)
{
    // "BM" alone could begin ordinary text, so the header size must fit as well. It lies in bytes
    // 14 to 17, low byte first, which is why all 18 are needed: 28 00 00 00 (hex) gives 40.
    if (got < HEAD || !startsWith(head, got, "BM"))
        return false;
    // The info header's size names one of the known bitmap header versions.
    sal_uInt32 infoSize = head[14] | head[15] << 8 | head[16] << 16 | static_cast<sal_uInt32>(head[17]) << 24;
    constexpr std::array<sal_uInt32, 7> sizes{12, 40, 52, 56, 64, 108, 124};
    return std::find(sizes.begin(), sizes.end(), infoSize) != sizes.end();
}
} // namespace

GraphicDescriptor::GraphicDescriptor(VvStream& stream, const rtl::OUString*) : m_stream(stream) {}

bool GraphicDescriptor::Detect(bool)
{
    const sal_uInt64 start = m_stream.Tell();
    unsigned char head[HEAD] = {};
    std::size_t got = m_stream.ReadBytes(head, HEAD);
    char pcdMark[7] = {};
    // The mark is read only if Seek reports exactly the wanted position. Otherwise pcdGot is 0 and
    // the PCD test below fails.
    std::size_t pcdGot = m_stream.Seek(start + PCD_MARK_OFFSET) == start + PCD_MARK_OFFSET
                             ? m_stream.ReadBytes(pcdMark, sizeof(pcdMark))
                             : 0;
    m_stream.Seek(start);

    // Every branch sets m_format, so a repeated Detect leaves no earlier result behind.
    if (startsWith(head, got, "\x89PNG\r\n\x1a\n"))
        m_format = GraphicFileFormat::PNG;
    else if (startsWith(head, got, "\xFF\xD8\xFF"))
        m_format = GraphicFileFormat::JPG;
    else if (startsWith(head, got, "GIF87a") || startsWith(head, got, "GIF89a"))
        m_format = GraphicFileFormat::GIF;
    else if (isBitmap(head, got))
        m_format = GraphicFileFormat::BMP;
    else if (pcdGot == sizeof(pcdMark) && std::memcmp(pcdMark, "PCD_IPI", sizeof(pcdMark)) == 0)
        m_format = GraphicFileFormat::PCD;
    else
        m_format = GraphicFileFormat::NOT;
    return m_format != GraphicFileFormat::NOT;
}

// The names match the short names in GraphicFilter's table, so a result can be looked up there.
rtl::OUString GraphicDescriptor::GetImportFormatShortName(GraphicFileFormat format)
{
    // Without a default label, compilers can warn when a new enumerator is not handled here.
    switch (format)
    {
        case GraphicFileFormat::BMP: return u"BMP";
        case GraphicFileFormat::GIF: return u"GIF";
        case GraphicFileFormat::JPG: return u"JPG";
        case GraphicFileFormat::PCD: return u"PCD";
        case GraphicFileFormat::PNG: return u"PNG";
        case GraphicFileFormat::NOT: break;
    }
    return {};
}
