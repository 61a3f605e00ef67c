/*
 * These tests run the formula detector through its library's exported factory and check the type
 * it gives for equation streams in compound files and for MathML text. The helper builds equation
 * streams with a chosen version byte and length, so the cases can sit right at the limits. The
 * later tests make storage operations fail or damage the file, to show how far a verdict already
 * reached is kept. The fault hook is shared by the process, and the fixture clears it after each
 * test.
 */
#include "platform/componentrt/Ucb.hpp"
#include "platform/componentrt/VotStorage.hpp"
#include "platform/componentrt/test/support/LoadedDetector.hpp"

#include "components/detectors/test/ClaimedLength.hpp"

#include <gtest/gtest.h>

using namespace componentrt::test;
using rtl::OUString;

namespace
{
const OUString MATHTYPE = u"math_MathType_3x";
const OUString MATHML = u"math_MathML_XML_Math";

// An equation stream: the 28-byte header, then the MTEF version and data.
Bytes equation(char version, std::size_t dataSize = 8)
{
    Bytes header("\x1C\x00\x00\x00\x02\x00\xC2\x01\x10\x00\x00\x00", 12);
    // Fills the header from 12 to 28 bytes with a nonzero value, which shows that the detector
    // does not depend on those fields. The version then lands at index 28.
    header.resize(28, '\x5A');
    return header + version + Bytes(dataSize, '\x11');
}

class VmFilterDetectTest : public ::testing::Test
{
protected:
    ~VmFilterDetectTest() override { componentrt::setStorageFault({}); }
    LoadedDetector m_detector{MATHDETECT_LIBRARY, "math_FormatDetector_get_implementation"};
    ScratchDir m_dir;
};
} // namespace

TEST_F(VmFilterDetectTest, ServiceInformation)
{
    EXPECT_EQ(m_detector.info().getImplementationName(), u"com.kelt.varn.comp.math.FormatDetector");
    auto names = m_detector.info().getSupportedServiceNames();
    ASSERT_EQ(names.getLength(), 1);
    EXPECT_EQ(names[0], u"com.kelt.varn.frame.ExtendedTypeDetection");
    EXPECT_TRUE(m_detector.info().supportsService(u"com.kelt.varn.frame.ExtendedTypeDetection"));
    // The writer detector answers to this name, this one must not.
    EXPECT_FALSE(m_detector.info().supportsService(u"com.kelt.varn.text.FormatDetector"));
    EXPECT_NE(m_detector.library().symbol("math_FormatDetector_get_implementation"), nullptr);
    EXPECT_EQ(m_detector.library().symbol("_ZTVN2vm14VmFilterDetectE"), nullptr); // the class stays inside
}

TEST_F(VmFilterDetectTest, UnreadableInputsGiveNothing)
{
    // Proposing the MathML type does not help: without a readable input there is nothing to
    // confirm it.
    for (auto& media : LoadedDetector::unreadableInputs(MATHML))
        EXPECT_EQ(m_detector.detect(media), u"");
}

TEST_F(VmFilterDetectTest, EquationObjectsUpToVersionThree)
{
    // Versions 0 and 3 are accepted and 4 is refused. The byte 0x83 would be negative as a signed
    // char and pass the limit, but as an unsigned value it is 131 and fails. In the storage case
    // the right name belongs to a folder, so the equation data inside it is not looked at.
    const std::pair<std::vector<std::pair<std::string, Bytes>>, OUString> cases[] = {
        {{{"Equation Native", equation(3)}}, MATHTYPE},
        {{{"Equation Native", equation(0)}}, MATHTYPE},
        {{{"Equation Native", equation(3, 0)}}, MATHTYPE},    // exactly 29 bytes
        {{{"Equation Native", equation(3, 6000)}}, MATHTYPE}, // in regular sectors
        {{{"Equation Native", equation(4)}}, u""},
        {{{"Equation Native", equation('\x83')}}, u""},          // compared unsigned
        {{{"Equation Native", equation(3).substr(0, 28)}}, u""}, // no version byte
        {{{"Equation Native/", {}}, {"Equation Native/x", equation(3)}}, u""},
        {{{"Other", equation(3)}}, u""},
        {{{"Other", "<math xmlns=\"x\"/>"}}, u""}, // never MathML
    };
    for (const auto& [tree, expected] : cases)
        EXPECT_EQ(m_detector.detect(makeCompoundFile(m_dir, tree)), expected) << tree.front().first;
}

TEST_F(VmFilterDetectTest, MathMLText)
{
    // The detector reads 200 bytes of text, so this filler alone pushes the element past the end
    // of what it sees.
    const Bytes filler(200, ' ');
    // Small differences decide here. A line break in place of the space after "<math>" is refused
    // without an XML declaration but accepted with one. A zero byte ends the searched text, so an
    // element behind it is not found. With a byte order mark, "<math" still leaves only five
    // characters, one too few, and a line break, comment or doctype in front of the element is
    // refused as well.
    const std::pair<Bytes, OUString> cases[] = {
        {"<math xmlns=\"http://www.w3.org/1998/Math/MathML\"><mi>x</mi></math>", MATHML},
        {"<math ", MATHML},
        {"<math> <mi>x</mi></math>", MATHML},
        {"<math>\n<mi>x</mi></math>", u""},
        {"<math:math> <math:mi/>", MATHML},
        {"<math:math>\n<math:mi/>", u""},
        {"<math:math xmlns:math=\"x\">", u""},
        {"<?xml version=\"1.0\"?>\n<math>\n<mi>x</mi></math>", MATHML},
        {"<?xml version=\"1.0\"?><math:math xmlns:math=\"x\"/>", MATHML},
        {"<?xml version=\"1.0\"?><!DOCTYPE math><math display=\"block\"/>", MATHML},
        {"<?xml version=\"1.0\"?>" + filler + "<math>", u""},
        {"<?xml version=\"1.0\"?>" + Bytes(1, '\0') + "<math>", u""},
        {"\xEF\xBB\xBF<math xmlns=\"x\">", MATHML},
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?><math>", MATHML},
        {"\xEF\xBB\xBF<math", u""},
        {"<math", u""},
        {"\n<math xmlns=\"x\">", u""},
        {"<!-- c --><math xmlns=\"x\">", u""},
        {"<!DOCTYPE math><math xmlns=\"x\">", u""},
        {"<html><math xmlns=\"x\">", u""},
    };
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ(m_detector.detect(bytes), expected) << bytes;
}

TEST_F(VmFilterDetectTest, ContentCreationFailuresKeepTheVerdictSoFar)
{
    using com::kelt::varn::ucb::ContentCreationException;
    const Bytes mathml = "<math xmlns=\"x\"/>";
    const Bytes compound = makeCompoundFile(m_dir, {{"Equation Native", equation(3)}});

    // Before the storage could tell: text is still sniffed.
    componentrt::setStorageFault([](std::string_view op) {
        if (op == "open")
            throw ContentCreationException(u"x");
    });
    // The exception comes before the input is known to be a compound file, so both inputs are
    // examined as text. The MathML passes; the compound file's own bytes do not begin like MathML.
    EXPECT_EQ(m_detector.detect(mathml), MATHML);
    EXPECT_EQ(m_detector.detect(compound), u"");
    // After it was found a compound file: nothing.
    componentrt::setStorageFault([](std::string_view op) {
        if (op == "stream")
            throw ContentCreationException(u"x");
    });
    // By now the file has opened as a compound file, so the failure while opening its stream ends
    // in an empty answer without a look at the text.
    EXPECT_EQ(m_detector.detect(compound), u"");
    // Other failures reach the caller.
    componentrt::setStorageFault([](std::string_view) { throw zvq::uno::RuntimeException(u"broken"); });
    // The detector catches only the content creation exception and its shell only a failed
    // allocation, so this one passes through both.
    EXPECT_THROW(m_detector.detect(compound), zvq::uno::RuntimeException);
}

TEST_F(VmFilterDetectTest, DamagedCompoundFilesGiveNothing)
{
    // 6000 bytes need several regular sectors, which gives the damage to the stream's chain and
    // sectors something to break.
    const Bytes stream = equation(3, 6000);
    const Bytes file = makeCompoundFile(m_dir, {{"Equation Native", stream}});
    // Shows that the intact file is confirmed, so the empty answers below are due to the damage.
    ASSERT_EQ(m_detector.detect(file), MATHTYPE);
    for (Damage damage : {Damage::LoopingStreamChain, Damage::StreamSectorPastEnd, Damage::LoopingDirectoryChain,
                          Damage::DirectoryLinkOutOfRange, Damage::CutOff})
        EXPECT_EQ(m_detector.detect(damaged(file, damage, stream.substr(0, 40))), u"") << int(damage);
}

// The header's sector count follows the input's length: a mark per claimed sector cost 2 GiB here.
TEST_F(VmFilterDetectTest, AnInputClaimingTerabytesCostsWhatIsRead)
{
    const Bytes file = makeCompoundFile(m_dir, {{"Equation Native", equation(3)}});
    // Confirming this type needs the version byte itself, so the equation stream must be opened
    // and read under the claimed length, not merely found.
    EXPECT_EQ(detectClaimingTerabytes(m_detector, file, MATHTYPE), MATHTYPE);
}
