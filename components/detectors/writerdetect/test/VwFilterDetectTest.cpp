/*
 * These tests check that the writer detector, loaded through its exported factory, either repeats
 * the proposed type or answers with an empty string. The helpers build a Word document stream with
 * or without the template flag and wrap it in a compound file with an optional table stream. With
 * these, the cases vary one condition at a time: signature, entries, extension, flag and stream
 * length. The storage hook serves both to inject failures and to record operations, and the
 * fixture clears it after each test.
 */
#include "platform/componentrt/VotStorage.hpp"
#include "platform/componentrt/test/support/LoadedDetector.hpp"

#include "components/detectors/test/ClaimedLength.hpp"

#include <gtest/gtest.h>

using namespace componentrt::test;
using rtl::OUString;

namespace
{
const OUString RTF = u"writer_Rich_Text_Format";
const OUString WW5 = u"writer_MS_WinWord_5";
const OUString WW8 = u"writer_MS_Word_97";
const OUString DOT = u"writer_MS_Word_97_Vorlage";

// The start of a file information block; bit 0 of byte 10 is the template flag.
Bytes fib(bool dot, std::size_t size = 64)
{
    Bytes bytes(size, '\0');
    // Up to 10 bytes there is no flag byte to set, which the template cases use on purpose. The
    // two values differ only in bit 0; the other bits set in both show that they are ignored.
    if (size > 10)
        bytes[10] = dot ? '\x31' : '\x30';
    return bytes;
}

class VwFilterDetectTest : public ::testing::Test
{
protected:
    ~VwFilterDetectTest() override { componentrt::setStorageFault({}); }
    Bytes word(const Bytes& document, const char* table)
    {
        // The name is split into two literals because C is a hexadecimal digit: written as one,
        // the escape would swallow it.
        std::vector<std::pair<std::string, Bytes>> tree{{"WordDocument", document},
                                                        {"\x01"
                                                         "CompObj",
                                                         "c"}};
        // A null table name leaves the table stream out.
        if (table)
            tree.emplace_back(table, "t");
        return makeCompoundFile(m_dir, tree);
    }

    LoadedDetector m_detector{WRITERDETECT_LIBRARY, "com_kelt_varn_comp_writer_FormatDetector_get_implementation"};
    ScratchDir m_dir;
};
} // namespace

TEST_F(VwFilterDetectTest, ServiceInformationInOrder)
{
    EXPECT_EQ(m_detector.info().getImplementationName(), u"com.kelt.varn.comp.writer.FormatDetector");
    auto names = m_detector.info().getSupportedServiceNames();
    ASSERT_EQ(names.getLength(), 3);
    // The order of the names is checked too, not just that they are present.
    EXPECT_EQ(names[0], u"com.kelt.varn.frame.ExtendedTypeDetection");
    EXPECT_EQ(names[1], u"com.kelt.varn.text.FormatDetector");
    EXPECT_EQ(names[2], u"com.kelt.varn.text.W4WFormatDetector");
    for (const OUString& name : names)
        EXPECT_TRUE(m_detector.info().supportsService(name));
    EXPECT_NE(m_detector.library().symbol("com_kelt_varn_comp_writer_FormatDetector_get_implementation"), nullptr);
    EXPECT_EQ(m_detector.library().symbol("_ZTVN2vw14VwFilterDetectE"), nullptr); // the class stays inside
}

TEST_F(VwFilterDetectTest, UnreadableInputsGiveNothing)
{
    // The list covers each way through the detector: both signature checks, the compound check
    // with and without the template test, and an empty proposal.
    for (const OUString& type : {RTF, WW5, WW8, DOT, OUString()})
        for (auto& media : LoadedDetector::unreadableInputs(type))
            EXPECT_EQ(m_detector.detect(media), u"");
}

TEST_F(VwFilterDetectTest, SignaturesOfTextFormats)
{
    const Bytes compound = word(fib(true), "1Table");
    // The proposal alone selects the check. A valid compound file is refused as Rich Text, and
    // Rich Text is refused as Word 97, with no second attempt under another rule. The row DC A5 21
    // mixes bytes of two accepted signatures and must fail.
    const std::tuple<Bytes, OUString, OUString> cases[] = {
        {"{\\rtf1\\ansi", RTF, RTF},
        {"{\\rtf", RTF, RTF},
        {"{\\RTF1\\ansi", RTF, u""},
        {"{\\rt", RTF, u""},
        {compound, RTF, u""}, // the compound rule is not tried
        {"{\\rtf1", WW8, u""},
        {Bytes("\x9B\xA5\x21\x00", 4), WW5, WW5},
        {Bytes("\x9C\xA5\x21", 3), WW5, WW5},
        {Bytes("\xDB\xA5\x2D\x00", 4), WW5, WW5},
        {Bytes("\xDC\xA5\x65\x00", 4), WW5, WW5},
        {Bytes("\xDB\xA5\x2E\x00", 4), WW5, u""},
        {Bytes("\xDC\xA5\x21\x00", 4), WW5, u""},
        {Bytes("\xDB\xA5", 2), WW5, u""},
        {compound, WW5, u""},
    };
    for (const auto& [bytes, type, expected] : cases)
        EXPECT_EQ(m_detector.detect(bytes, type), expected) << type.toUtf8().getStr() << " " << bytes.substr(0, 8);
}

TEST_F(VwFilterDetectTest, Word97FilesNeedTheirStreams)
{
    const Bytes withTable1 = word(fib(false), "1Table");
    const Bytes withTable0 = word(fib(false), "0Table");
    const Bytes alone = word(fib(false), nullptr);
    // Here "WordDocument" is a storage, not a stream. The detector asks only for the name, so the
    // Word 95 proposal is still confirmed.
    const Bytes folder = makeCompoundFile(m_dir, {{"WordDocument/", {}}, {"WordDocument/x", "y"}, {"1Table", "t"}});
    const Bytes noWord = makeCompoundFile(m_dir, {{"1Table", "t"}});
    // What matters is how the type name begins. The "_Extra" name falls under the Word 97 rule and
    // needs a table stream, while the Word 95 name needs none, so the same file without a table is
    // refused for one and confirmed for the other.
    const std::tuple<Bytes, OUString, OUString> cases[] = {
        {withTable1, WW8, WW8},
        {withTable0, WW8, WW8},
        {alone, WW8, u""},
        {alone, u"writer_MS_Word_97_Extra", u""},
        {withTable1, u"writer_MS_Word_97_Extra", u"writer_MS_Word_97_Extra"},
        {alone, u"writer_MS_Word_95", u"writer_MS_Word_95"},
        {alone, u"", u""}, // an empty proposal stays empty
        {folder, u"writer_MS_Word_95", u"writer_MS_Word_95"},
        {noWord, u"writer_MS_Word_95", u""},
        {"{\\rtf1", u"writer_MS_Word_95", u""},
    };
    for (const auto& [bytes, type, expected] : cases)
        EXPECT_EQ(m_detector.detect(bytes, type), expected) << type.toUtf8().getStr();
}

TEST_F(VwFilterDetectTest, TemplatesByExtensionOrFlag)
{
    struct Case
    {
        Bytes document;
        const char16_t* url;
        OUString expected;
    };
    // Any spelling of the .dot extension wins over a cleared flag, but .dotx is not the same
    // extension and leaves the flag to decide. With 11 bytes the flag at offset 10 can just be
    // read; with 10, 4 or none it cannot, and the template type is confirmed. The 5000-byte
    // streams repeat the flag test in regular sectors.
    const Case cases[] = {
        {fib(true), u"file:///a/letter.doc", DOT},        {fib(false), u"file:///a/letter.doc", u""},
        {fib(false, 5000), u"file:///a/letter.doc", u""}, {fib(true, 5000), u"", DOT},
        {fib(false), u"file:///a/letter.DOT", DOT},       {fib(false), u"file:///a/letter.dot", DOT},
        {fib(false), u"file:///a/letter.dotx", u""},      {fib(false, 11), u"file:///a/letter.doc", u""},
        {fib(false, 10), u"file:///a/letter.doc", DOT}, // no flag byte
        {fib(false, 4), u"file:///a/letter.doc", DOT},    {Bytes(), u"file:///a/letter.doc", DOT},
    };
    for (const Case& c : cases)
        EXPECT_EQ(m_detector.detect(word(c.document, "0Table"), DOT, c.url), c.expected)
            << c.document.size() << " " << OUString(c.url).toUtf8().getStr();
}

TEST_F(VwFilterDetectTest, TheTemplateExtensionSparesReadingTheStream)
{
    std::vector<std::string> operations;
    // This hook throws nothing; it only records the operations in order.
    componentrt::setStorageFault([&](std::string_view op) { operations.emplace_back(op); });
    EXPECT_EQ(m_detector.detect(word(fib(false), "1Table"), DOT, u"file:///a/b.Dot"), DOT);
    // The lookups are "WordDocument", then "0Table", which is absent, then "1Table". No "stream"
    // operation follows, so the flag was not read: it is cleared and would have refused the type.
    EXPECT_EQ(operations, (std::vector<std::string>{"open", "lookup", "lookup", "lookup"}));
}

TEST_F(VwFilterDetectTest, EveryStorageFailureGivesNothing)
{
    // No URL is passed below, so there is no extension to settle the question and the detector has
    // to open the stream. Without that, the "stream" failure would not occur.
    const Bytes file = word(fib(true), "1Table");
    for (const char* where : {"open", "lookup", "stream"})
    {
        componentrt::setStorageFault([where](std::string_view op) {
            if (op == where)
                throw zvq::uno::RuntimeException(u"x");
        });
        // Unlike the drawing and formula detectors, this one turns even a runtime exception into
        // an empty answer.
        EXPECT_EQ(m_detector.detect(file, DOT), u"") << where;
    }
}

TEST_F(VwFilterDetectTest, PositionableInputsAreReadInPlace)
{
    // The office core's file streams can be positioned; the medium then reads each where asked.
    const Bytes file = word(fib(true), "1Table");
    // The reference keeps the input alive during detection. The second argument is the true size,
    // so this input claims no more than it holds.
    zvq::uno::Reference<com::kelt::varn::io::XInputStream> held(new GeneratedInput(file, file.size()));
    EXPECT_EQ(m_detector.detect(descriptor({{u"InputStream", zvq::uno::Any(held)}, {u"TypeName", zvq::uno::Any(DOT)}})),
              DOT);
}

TEST_F(VwFilterDetectTest, DamagedCompoundFilesGiveNothing)
{
    const Bytes file = word(fib(true), "1Table");
    // The intact file must pass first, or the empty answers below would prove nothing about the
    // damage.
    ASSERT_EQ(m_detector.detect(file, WW8), WW8);
    for (Damage damage : {Damage::LoopingDirectoryChain, Damage::DirectoryLinkOutOfRange, Damage::CutOff})
        EXPECT_EQ(m_detector.detect(damaged(file, damage), WW8), u"") << int(damage);
}

// The header's sector count follows the input's length: a mark per claimed sector cost 2 GiB here.
TEST_F(VwFilterDetectTest, AnInputClaimingTerabytesCostsWhatIsRead)
{
    const Bytes file = word(fib(true), "1Table");
    // With the template type and no URL, the detector must look up the entries and also read the
    // flag, so the whole compound path runs under the claimed length.
    EXPECT_EQ(detectClaimingTerabytes(m_detector, file, DOT), DOT);
}
