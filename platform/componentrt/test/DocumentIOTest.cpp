/*
 * Checks the pieces used when a document is opened: byte streams, the medium that wraps an input,
 * the descriptor map, URL extensions, graphic detection and filter lookup, plus writing filter
 * settings. The inputs are built in memory or generated on demand, which lets the medium tests
 * count how many bytes were really fetched. Several tests look at what is left after an operation,
 * such as stream position, error state or an entry made by a lookup, because callers continue from
 * there. The one test that writes configuration resets it itself.
 */
#include "platform/componentrt/Configuration.hpp"
#include "platform/componentrt/Detection.hpp"
#include "platform/componentrt/FilterConfigItem.hpp"
#include "platform/componentrt/GraphicDescriptor.hpp"
#include "platform/componentrt/GraphicFilter.hpp"
#include "platform/componentrt/INetURLObject.hpp"
#include "platform/componentrt/ImplHelper.hpp"
#include "platform/componentrt/SequenceAsHashMap.hpp"
#include "platform/componentrt/Ucb.hpp"
#include "platform/componentrt/VfxFilterMatcher.hpp"
#include "platform/componentrt/VfxMedium.hpp"
#include "platform/componentrt/test/support/DocumentFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

using namespace componentrt::test;
using rtl::OUString;
using zvq::uno::Any;

namespace
{
// Copies by iterator range, so embedded zero bytes are kept and the stream does not depend on the
// argument.
VvMemoryStream memory(const Bytes& bytes)
{
    return VvMemoryStream(std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

// A positionable input that hands back `handed` bytes of 'z' on every read, whatever was asked.
class OverhandingInput final
    : public cppu::WeakImplHelper<com::kelt::varn::io::XInputStream, com::kelt::varn::io::XSeekable>
{
public:
    explicit OverhandingInput(sal_Int32 handed) : m_handed(handed) {}
    sal_Int32 readBytes(zvq::uno::Sequence<sal_Int8>& data, sal_Int32) override
    {
        // The requested count is ignored on purpose: the sequence is replaced by one of the fixed
        // size, even where the caller asked for less.
        data = zvq::uno::Sequence<sal_Int8>(m_handed);
        std::fill(data.getArray(), data.getArray() + m_handed, sal_Int8('z'));
        return m_handed;
    }
    sal_Int32 readSomeBytes(zvq::uno::Sequence<sal_Int8>& data, sal_Int32 count) override
    {
        return readBytes(data, count);
    }
    void skipBytes(sal_Int32) override {}
    sal_Int32 available() override { return m_handed; }
    void closeInput() override {}
    void seek(sal_Int64) override {}
    sal_Int64 getPosition() override { return 0; }
    // Claims 1 GiB, far more than any read in these tests, so the end is never what limits the
    // result.
    sal_Int64 getLength() override { return sal_Int64(1) << 30; }

private:
    sal_Int32 m_handed;
};
} // namespace

TEST(VvStreamTest, ReadsNumbersInItsByteOrderAndReportsShortReads)
{
    VvMemoryStream stream = memory(Bytes("\x01\x02\x03\x04\x05\x06\x07", 7));
    sal_uInt16 small = 0;
    sal_uInt32 large = 0;
    stream.ReadUInt16(small).ReadUInt32(large);
    // Little-endian is the initial order: bytes 01 02 give 0x0201, and the next four, 03 to 06,
    // give 0x06050403.
    EXPECT_EQ(small, 0x0201);
    EXPECT_EQ(large, 0x06050403u);
    EXPECT_EQ(stream.GetError(), ERRCODE_NONE);
    stream.Seek(0);
    stream.SetEndian(VvStreamEndian::BIG);
    stream.ReadUInt16(small);
    EXPECT_EQ(small, 0x0102);
    // Position 5 of 7 leaves two bytes, too few for a 32-bit number.
    stream.Seek(5);
    stream.ReadUInt32(large); // two bytes left
    EXPECT_EQ(large, 0x06050403u) << "a short read leaves the value alone";
    EXPECT_EQ(stream.GetError(), ERRCODE_IO_CANTREAD);
    // Seeking beyond the end stops at 7 and also clears the error from the short read, as the next
    // check shows.
    EXPECT_EQ(stream.Seek(100), 7u) << "positions stop at the end";
    EXPECT_EQ(stream.GetError(), ERRCODE_NONE);
    EXPECT_EQ(stream.remainingSize(), 0u);
    stream.Seek(3);
    // Four bytes remain from position 3, so asking for five returns those four.
    EXPECT_EQ(read_uInt8s_ToOString(stream, 5), "\x04\x05\x06\x07");
}

// Each case gives the start of a text, the encoding asked for, and the position expected
// afterwards: 3 past a UTF-8 mark, 2 past a UTF-16 mark in either byte order. With UTF-8 asked
// for, a UTF-16 mark is not skipped, and an incomplete mark leaves the position at 0.
TEST(VvStreamTest, StartReadingUnicodeTextSkipsByteOrderMarks)
{
    struct Case
    {
        Bytes bytes;
        rtl_TextEncoding encoding;
        sal_uInt64 position;
    };
    for (const Case& c :
         {Case{"\xEF\xBB\xBF<m", RTL_TEXTENCODING_DONTKNOW, 3}, Case{"\xFF\xFE<\0", RTL_TEXTENCODING_DONTKNOW, 2},
          Case{"\xFE\xFF\0<", RTL_TEXTENCODING_DONTKNOW, 2}, Case{"\xFF\xFE<\0", RTL_TEXTENCODING_UTF8, 0},
          Case{"\xEF\xBB", RTL_TEXTENCODING_DONTKNOW, 0}, Case{"<math", RTL_TEXTENCODING_DONTKNOW, 0},
          Case{"", RTL_TEXTENCODING_DONTKNOW, 0}})
    {
        VvMemoryStream stream = memory(c.bytes);
        // Succeeds for an empty stream and for text without a mark, too; the result does not tell
        // whether a mark was found.
        EXPECT_TRUE(stream.StartReadingUnicodeText(c.encoding));
        EXPECT_EQ(stream.Tell(), c.position) << c.bytes;
    }
}

TEST(VfxMediumTest, GivesAPositionableStreamOverTheInput)
{
    VfxMedium medium;
    medium.UseInteractionHandler(false);
    // Without an input there is no stream, and the caller gets null.
    EXPECT_EQ(medium.GetInStream(), nullptr);
    Bytes bytes(200000, 'x');
    // A single differing byte far into the data shows that seeking lands exactly there.
    bytes[150000] = 'y';
    medium.setStreamToLoadFrom(inputStream(bytes), true);
    VvStream* stream = medium.GetInStream();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->GetError(), ERRCODE_NONE);
    unsigned char byte = 0;
    stream->Seek(150000);
    stream->ReadUChar(byte);
    EXPECT_EQ(byte, 'y');
    stream->Seek(0);
    EXPECT_EQ(stream->remainingSize(), bytes.size());

    medium.setStreamToLoadFrom(inputStream(bytes), false);
    EXPECT_EQ(medium.GetInStream(), nullptr) << "only read-only media";
}

// A large input that can be positioned must be read in place: just the bytes asked for may be
// fetched.
TEST(VfxMediumTest, PositionableInputIsReadOnlyWhereAsked)
{
    // 256 shifted left by 20 is 268,435,456 bytes; widening first keeps the shift in 64 bits.
    constexpr sal_uInt64 size = sal_uInt64(256) << 20;
    auto* input = new GeneratedInput("{\\rtf1", size);
    // Owns the input; the raw pointer is kept beside it to read the byte counter at the end.
    zvq::uno::Reference<com::kelt::varn::io::XInputStream> held(input);
    VfxMedium medium;
    medium.setStreamToLoadFrom(held, true);
    VvStream* stream = medium.GetInStream();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->remainingSize(), size);
    EXPECT_EQ(stream->Seek(size - 2), size - 2);
    // Two bytes are left before the end, so the request for five returns two, both zero.
    EXPECT_EQ(read_uInt8s_ToOString(*stream, 5), rtl::OString(std::string_view("\0\0", 2)));
    stream->Seek(0);
    EXPECT_EQ(read_uInt8s_ToOString(*stream, 5), "{\\rtf");
    EXPECT_EQ(stream->GetError(), ERRCODE_NONE);
    // Two bytes from the end plus five from the start: nothing was read ahead or copied as a
    // whole.
    EXPECT_EQ(input->handedOut(), 7u);
}

// An input that cannot be positioned has to be buffered, and the buffer has a limit. Exactly
// 200000 bytes fit; one more, or a terabyte, sets the error and keeps the first 200000.
TEST(VfxMediumTest, OneWayInputIsKeptUpToItsBound)
{
    constexpr std::size_t bound = 200000;
    struct Case
    {
        sal_uInt64 size;
        ErrCode error;
    };
    for (Case c : {Case{bound, ERRCODE_NONE}, Case{bound + 1, ERRCODE_IO_TOOBIG}, Case{sal_uInt64(1) << 40, ERRCODE_IO_TOOBIG}})
    {
        auto* input = new GeneratedInput("\xD0\xCF", c.size);
        VfxMedium medium(bound);
        medium.setStreamToLoadFrom(oneWay(input), true);
        VvStream* stream = medium.GetInStream();
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(read_uInt8s_ToOString(*stream, 2), "\xD0\xCF");
        EXPECT_LE(input->handedOut(), 65536u) << "read only as far as asked";
        stream->Seek(0);
        // Asking for the remaining size makes the medium read on, up to its bound, and that is
        // when an oversized input is noticed.
        EXPECT_EQ(stream->remainingSize(), bound) << c.size;
        EXPECT_EQ(stream->GetError(), c.error) << c.size;
        // One byte beyond the bound may be fetched, which is enough to tell an input that just
        // fits from one that is too large.
        EXPECT_LE(input->handedOut(), bound + 1) << c.size;
    }
}

TEST(VfxMediumTest, AStreamHandingBackMoreThanAskedIsKeptOnlyAsFarAsAsked)
{
    {
        VfxMedium medium;
        // Positionable case: four bytes are asked for and 64 arrive. The surplus must not reach
        // the buffer or move the position.
        medium.setStreamToLoadFrom(new OverhandingInput(64), true);
        VvStream* stream = medium.GetInStream();
        ASSERT_NE(stream, nullptr);
        unsigned char buffer[64];
        std::fill(std::begin(buffer), std::end(buffer), 0);
        EXPECT_EQ(stream->ReadBytes(buffer, 4), 4u);
        EXPECT_EQ(std::count(std::begin(buffer), std::end(buffer), 'z'), 4) << "nothing written past the ask";
        EXPECT_EQ(stream->Tell(), 4u);
    }
    {
        constexpr std::size_t bound = 100000;
        VfxMedium medium(bound);
        // Buffered case: a single read hands over 1,048,576 bytes, over ten times the bound, and
        // still just 100000 are kept.
        medium.setStreamToLoadFrom(oneWay(new OverhandingInput(1 << 20)), true);
        VvStream* stream = medium.GetInStream();
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->remainingSize(), bound);
        EXPECT_EQ(stream->GetError(), ERRCODE_IO_TOOBIG);
    }
}

TEST(SequenceAsHashMapTest, ReadsEntriesByNameWithDefaults)
{
    comphelper::SequenceAsHashMap map(descriptor(
        {{u"TypeName", Any(OUString(u"first"))}, {u"URL", Any(sal_Int32(4))}, {u"TypeName", Any(OUString(u"t"))}}));
    // The name occurs twice, and the later entry wins.
    EXPECT_EQ(map.getUnpackedValueOrDefault(u"TypeName", OUString()), u"t");
    EXPECT_EQ(map.getUnpackedValueOrDefault(u"URL", OUString(u"none")), u"none") << "no string";
    EXPECT_EQ(map.getUnpackedValueOrDefault(u"Missing", OUString(u"none")), u"none");
    // Access by index adds an empty entry for a missing name, which is why the next check finds
    // it. The order of these two lines matters.
    EXPECT_FALSE(map[u"InputStream"].hasValue());
    EXPECT_TRUE(map.contains(u"InputStream"));
}

TEST(INetURLObjectTest, ExtensionOfTheLastSegment)
{
    // Just the last path segment counts, so dots in folders, host, query or fragment are ignored,
    // and a trailing slash is skipped. The last dot decides, letter case is kept, and percent
    // escapes are decoded: "%64ot" gives "dot". Text without a scheme gives nothing.
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"file:///home/a/picture.CGM", u"CGM"},
        {u"file:///home/a.b/picture", u""},
        {u"file:///home/a/archive.tar.gz", u"gz"},
        {u"file:///home/a/letter.dot/", u"dot"},
        {u"https://host/path/doc.dot?x=1.y#frag.z", u"dot"},
        {u"https://host.example", u""},
        {u"file:///a/caf%C3%A9.%64ot", u"dot"},
        {u"file:///a/name.%C3%A9", u"\u00E9"},
        {u"vnd.sun.star.pkg://x/y.cgm", u"cgm"},
        {u"plain.cgm", u""},
        {u"", u""},
    };
    for (auto [url, extension] : cases)
        EXPECT_EQ(INetURLObject(url).getExtension(), extension) << OUString(url).toUtf8().getStr();
}

TEST(GraphicDescriptorTest, KnowsFormatsByTheirSignatures)
{
    // This signature sits 2048 bytes into the data, not at the start. The whole is 2055 bytes
    // long, so the case cut to 2054 lacks its last letter and must not match.
    Bytes pcd(2048, '\0');
    pcd += "PCD_IPI";
    // Two letters, twelve zero bytes, then 0x28 at offset 14. The case "BM but text" shows that
    // the two letters alone are not enough.
    Bytes bitmap = Bytes("BM") + Bytes(12, '\0') + Bytes("\x28\0\0\0", 4);
    const std::pair<Bytes, GraphicFileFormat> cases[] = {
        {"\x89PNG\r\n\x1a\n rest", GraphicFileFormat::PNG},
        {"\xFF\xD8\xFF\xE0", GraphicFileFormat::JPG},
        {"GIF89a...", GraphicFileFormat::GIF},
        {"GIF87a", GraphicFileFormat::GIF},
        {bitmap, GraphicFileFormat::BMP},
        {pcd, GraphicFileFormat::PCD},
        {"BM but text", GraphicFileFormat::NOT},
        {"\x89PNG\r\n", GraphicFileFormat::NOT},
        {pcd.substr(0, 2054), GraphicFileFormat::NOT},
        {"\x0F\x00", GraphicFileFormat::NOT},
        {"", GraphicFileFormat::NOT},
    };
    for (const auto& [bytes, format] : cases)
    {
        // Two bytes are put in front and the stream starts behind them, so offsets must count from
        // the current position and not from the start of the stream.
        Bytes padded = "ab" + bytes;
        VvMemoryStream stream = memory(padded);
        stream.Seek(2);
        GraphicDescriptor descriptor(stream, nullptr);
        EXPECT_EQ(descriptor.Detect(false), format != GraphicFileFormat::NOT);
        EXPECT_EQ(descriptor.GetFileFormat(), format) << bytes;
        EXPECT_EQ(stream.Tell(), 2u) << "the position is put back";
        EXPECT_EQ(stream.GetError(), ERRCODE_NONE);
    }
    EXPECT_EQ(GraphicDescriptor::GetImportFormatShortName(GraphicFileFormat::PCD), u"PCD");
    EXPECT_EQ(GraphicDescriptor::GetImportFormatShortName(GraphicFileFormat::NOT), u"");
}

// Follows the chain a caller uses: short name to format number, number to filter name, name to
// filter. Short names are found in either letter case, as "png" shows.
TEST(GraphicFilterTest, ImportFormatsLeadToTheDrawingFilters)
{
    GraphicFilter& filter = GraphicFilter::GetGraphicFilter();
    EXPECT_EQ(filter.GetImportFormatNumberForShortName(u"TIF"), GRFILTER_FORMAT_NOTFOUND);
    EXPECT_EQ(filter.GetImportFormatTypeName(GRFILTER_FORMAT_NOTFOUND), u"");
    VfxFilterMatcher draw(u"vdraw");
    const std::pair<const char16_t*, const char16_t*> cases[] = {{u"png", u"png_Portable_Network_Graphic"},
                                                                 {u"JPG", u"jpg_JPEG"},
                                                                 {u"GIF", u"gif_Graphics_Interchange"},
                                                                 {u"BMP", u"bmp_MS_Windows"},
                                                                 {u"PCD", u"pcd_Photo_CD_Base"}};
    for (auto [shortName, type] : cases)
    {
        OUString name = filter.GetImportFormatTypeName(filter.GetImportFormatNumberForShortName(shortName));
        // The second argument lists flags a filter must have, the third flags it must not have.
        auto found =
            draw.GetFilter4FilterName(name, VFX_FILTER_IMPORT, VFX_FILTER_MUSTINSTALL | VFX_FILTER_CONSULTSERVICE);
        ASSERT_TRUE(found) << name.toUtf8().getStr();
        EXPECT_EQ(found->GetTypeName(), type);
        EXPECT_EQ(found->GetFilterName(), name);
    }
    EXPECT_TRUE(draw.GetFilter4FilterName(u"draw_png_Export"));
    // The filter exists, as the line before shows, but it lacks the import flag; the next line
    // rejects it through the excluded flags instead.
    EXPECT_FALSE(draw.GetFilter4FilterName(u"draw_png_Export", VFX_FILTER_IMPORT));
    EXPECT_FALSE(draw.GetFilter4FilterName(u"draw_png_Export", VFX_FILTER_NONE, VFX_FILTER_EXPORT));
    // Filters belong to one kind of document, so a matcher for another module does not find this
    // one.
    EXPECT_FALSE(VfxFilterMatcher(u"vwriter").GetFilter4FilterName(u"PNG - Portable Network Graphic"));
}

TEST(FilterConfigItemTest, WritesIntegersIntoTheConfiguration)
{
    const char16_t* path = u"/org.quenor.Office.Common/Filter/Graphic/Import/PCD/Resolution";
    const auto& config = comphelper::detail::ConfigurationWrapper::get();
    EXPECT_EQ(config.getPropertyValue(path), Any(sal_Int32(2)));
    // Begins with 1 because the stored value is 2; that way each write changes something. The last
    // write puts the initial value back.
    for (sal_Int32 value : {1, 0, 2})
    {
        // The item is a temporary, so the value must be in the configuration by the end of this
        // statement. Its path leaves out the "/org.quenor." prefix of the full key.
        FilterConfigItem(u"Office.Common/Filter/Graphic/Import/PCD").WriteInt32(u"Resolution", value);
        EXPECT_EQ(config.getPropertyValue(path), Any(value));
    }
    EXPECT_THROW(FilterConfigItem(u"Office.Common/Filter/Graphic/Import/NONE").WriteInt32(u"Resolution", 1),
                 com::kelt::varn::container::NoSuchElementException);
    // This test has no fixture to do it, so it resets the shared configuration itself.
    componentrt::resetConfiguration();
}

TEST(UcbTest, ContentCreationExceptionKeepsItsTypeThroughAnAny)
{
    try
    {
        throw com::kelt::varn::ucb::ContentCreationException(u"no content");
    }
    catch (const zvq::uno::Exception&)
    {
        // Caught through the base class, yet the Any must hold the type that was thrown, and
        // throwing it again must raise that same type.
        Any caught = cppu::getCaughtException();
        EXPECT_EQ(caught.getValueTypeName(), u"com.kelt.varn.ucb.ContentCreationException");
        EXPECT_THROW(cppu::throwException(caught), com::kelt::varn::ucb::ContentCreationException);
    }
}
