/*
 * These tests load the drawing detector from its built library through the exported factory and
 * compare the type it answers for given bytes, a proposed type and a URL. A proposed presentation
 * type is settled by the compound file alone. Other proposals go on to the graphic check, and the
 * metafile cases need a matching extension as well as a matching first byte. The storage fault
 * hook and the configuration are shared by the whole process, so the fixture puts both back after
 * each test.
 */
#include "platform/componentrt/Configuration.hpp"
#include "platform/componentrt/Ucb.hpp"
#include "platform/componentrt/VotStorage.hpp"
#include "platform/componentrt/test/support/LoadedDetector.hpp"

#include "components/detectors/test/ClaimedLength.hpp"

#include <gtest/gtest.h>

using namespace componentrt::test;
using rtl::OUString;
using zvq::uno::Any;

namespace
{
const OUString PPT = u"impress_MS_PowerPoint_97";
const OUString CGM = u"impress_CGM_Computer_Graphics_Metafile";
const OUString PNG_TYPE = u"png_Portable_Network_Graphic";
// Both literals hold zero bytes, so their lengths are passed explicitly. Taken as a plain C
// string, PNG would end after 8 of its 16 bytes and JPEG after 4 of its 10.
const Bytes PNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const Bytes JPEG("\xFF\xD8\xFF\xE0\0\x10JFIF", 10);
const char16_t* RESOLUTION = u"/org.quenor.Office.Common/Filter/Graphic/Import/PCD/Resolution";

Bytes photoCd()
{
    // The filler puts the mark at offset 2048, and the 100 bytes behind it keep the input from
    // ending right at the mark.
    Bytes bytes(2048, '\xFF');
    return bytes + "PCD_IPI" + Bytes(100, '\0');
}

class VdFilterDetectTest : public ::testing::Test
{
protected:
    ~VdFilterDetectTest() override
    {
        // The hook and the settings outlive the test object. Resetting them in the destructor also
        // covers a test that a failed ASSERT leaves early.
        componentrt::setStorageFault({});
        componentrt::resetConfiguration();
    }
    LoadedDetector m_detector{DRAWDETECT_LIBRARY, "com_kelt_varn_comp_draw_FormatDetector_get_implementation"};
    ScratchDir m_dir;
};
} // namespace

TEST_F(VdFilterDetectTest, ServiceInformation)
{
    // The names are spelled out here instead of being taken from the class, so that a changed
    // constant fails the test.
    EXPECT_EQ(m_detector.info().getImplementationName(), u"com.kelt.varn.comp.draw.FormatDetector");
    auto names = m_detector.info().getSupportedServiceNames();
    ASSERT_EQ(names.getLength(), 1);
    EXPECT_EQ(names[0], u"com.kelt.varn.frame.ExtendedTypeDetection");
    EXPECT_TRUE(m_detector.info().supportsService(u"com.kelt.varn.frame.ExtendedTypeDetection"));
    EXPECT_NE(m_detector.library().symbol("com_kelt_varn_comp_draw_FormatDetector_get_implementation"), nullptr);
    EXPECT_EQ(m_detector.library().symbol("_ZTVN2vd14VdFilterDetectE"), nullptr); // the class stays inside
}

TEST_F(VdFilterDetectTest, UnreadableInputsGiveNothing)
{
    // The three proposals enter detection differently: as a presentation, as a graphic type that
    // also touches a setting, and with nothing proposed.
    for (const OUString& type : {PPT, OUString(u"pcd_Photo_CD_Base4"), OUString()})
        for (auto& media : LoadedDetector::unreadableInputs(type))
            EXPECT_EQ(m_detector.detect(media), u"");
}

TEST_F(VdFilterDetectTest, BinaryPresentationsNeedTheirStream)
{
    // Compound files keep streams below 4096 bytes in small sectors, so the 5000 bytes put this
    // stream in regular ones while "Pictures" stays small.
    const Bytes presentation = makeCompoundFile(m_dir, {{"PowerPoint Document", Bytes(5000, 'p')}, {"Pictures", "x"}});
    // The trailing slash makes the entry a storage. It has the right name but the wrong kind, and
    // must be refused.
    const Bytes asStorage = makeCompoundFile(m_dir, {{"PowerPoint Document/", {}}, {"PowerPoint Document/x", "y"}});
    const Bytes other = makeCompoundFile(m_dir, {{"WordDocument", "w"}});
    struct Case
    {
        Bytes bytes;
        OUString type;
        OUString expected;
    };
    // A proposal counts as a presentation by how it begins, and the answer repeats it in full,
    // suffix included. The name ending in "_9" is one character short of that beginning, so the
    // same PNG bytes give nothing for PPT but the PNG type for the shorter name.
    const Case cases[] = {
        {presentation, PPT, PPT},
        {presentation, u"impress_MS_PowerPoint_97_Vorlage", u"impress_MS_PowerPoint_97_Vorlage"},
        {presentation, u"impress_MS_PowerPoint_97_AutoPlay", u"impress_MS_PowerPoint_97_AutoPlay"},
        {presentation, u"impress_MS_PowerPoint_9", u""}, // the graphic path
        {presentation, u"", u""},
        {asStorage, PPT, u""},
        {other, PPT, u""},
        {PNG, PPT, u""}, // no graphic check for a proposed presentation
        {PNG, u"impress_MS_PowerPoint_9", PNG_TYPE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(m_detector.detect(c.bytes, c.type), c.expected) << c.type.toUtf8().getStr();
}

TEST_F(VdFilterDetectTest, GraphicsGiveTheDrawingFiltersType)
{
    // The proposal has no say in the answer for a graphic: even a Word or GIF proposal yields the
    // type found from the bytes. The JPEG case adds a .cgm name, which must not win over the
    // content either.
    for (const OUString& type : {OUString(), OUString(u"writer_MS_Word_97"), OUString(u"pcd_Photo_CD_Base4"),
                                 OUString(u"gif_Graphics_Interchange")})
    {
        EXPECT_EQ(m_detector.detect(PNG, type), PNG_TYPE);
        EXPECT_EQ(m_detector.detect(JPEG, type, u"file:///a/photo.cgm"), u"jpg_JPEG");
    }
    EXPECT_EQ(m_detector.detect("GIF89a", u"", u"file:///a/b.gif"), u"gif_Graphics_Interchange");
    EXPECT_EQ(m_detector.detect("plain text"), u"");
}

TEST_F(VdFilterDetectTest, PhotoCdSetsTheResolutionForTheProposedType)
{
    const auto& config = comphelper::detail::ConfigurationWrapper::get();
    // Each pair holds the proposed type and the resolution it must leave in the configuration. The
    // last name ends in a space and gets 2 instead of 1, so the whole name has to match.
    const std::pair<const char16_t*, sal_Int32> cases[] = {{u"pcd_Photo_CD_Base4", 1},
                                                           {u"pcd_Photo_CD_Base16", 0},
                                                           {u"pcd_Photo_CD_Base", 2},
                                                           {u"", 2},
                                                           {u"pcd_Photo_CD_Base4 ", 2}};
    for (auto [type, resolution] : cases)
    {
        auto batch = comphelper::ConfigurationChanges::create();
        // None of the cases expects 7, so a detection that failed to write the setting would be
        // noticed.
        config.setPropertyValue(batch, RESOLUTION, Any(sal_Int32(7)));
        batch->commit();
        // The answer is the same for each proposal in the table; only the setting tells them
        // apart.
        EXPECT_EQ(m_detector.detect(photoCd(), type), u"pcd_Photo_CD_Base");
        EXPECT_EQ(config.getPropertyValue(RESOLUTION), Any(resolution)) << OUString(type).toUtf8().getStr();
    }
    // Other graphics leave the setting alone.
    m_detector.detect(PNG, u"pcd_Photo_CD_Base4");
    // The last case of the loop left 2 behind. Had the PNG been handled like a Photo CD, its Base4
    // proposal would have changed this to 1.
    EXPECT_EQ(config.getPropertyValue(RESOLUTION), Any(sal_Int32(2)));
}

TEST_F(VdFilterDetectTest, MetafilesByExtensionAndFirstByte)
{
    struct Case
    {
        Bytes bytes;
        const char16_t* url;
        OUString expected;
    };
    // The first two rows swap the same two bytes, which shows that the first one decides. The
    // extension is matched without regard to case and with the query cut off, so "drawing.Cgm?x=1"
    // still counts.
    const Case cases[] = {
        {Bytes("\x0F\x10", 2), u"file:///a/drawing.CGM", CGM},
        {Bytes("\x10\x0F", 2), u"file:///a/drawing.CGM", u""},
        {Bytes("\x00\x20", 2), u"file:///a/drawing.cgm", CGM},
        {Bytes("\x0F", 1), u"file:///a/drawing.Cgm?x=1", CGM},
        {Bytes("\x0F\x10", 2), u"file:///a/drawing.svg", u""},
        {Bytes("\x0F\x10", 2), u"file:///a/drawing", u""},
        {Bytes("\x0F\x10", 2), u"", u""},
        {Bytes(), u"file:///a/drawing.cgm", u""}, // no first byte to compare
    };
    for (const Case& c : cases)
        EXPECT_EQ(m_detector.detect(c.bytes, u"", c.url), c.expected) << OUString(c.url).toUtf8().getStr();
}

TEST_F(VdFilterDetectTest, StorageFailures)
{
    using com::kelt::varn::ucb::ContentCreationException;
    const Bytes presentation = makeCompoundFile(m_dir, {{"PowerPoint Document", "p"}});
    for (const char* where : {"open", "lookup"})
    {
        // The hook receives the name of each storage operation and throws only at the chosen one,
        // so the failure is tried both while opening and while looking up the stream.
        componentrt::setStorageFault([where](std::string_view op) {
            if (op == where)
                throw ContentCreationException(u"x");
        });
        EXPECT_EQ(m_detector.detect(presentation, PPT), u"") << where;
    }
    // An exception of another kind must not be turned into an empty answer; it has to reach the
    // caller.
    componentrt::setStorageFault([](std::string_view) { throw zvq::uno::RuntimeException(u"broken"); });
    EXPECT_THROW(m_detector.detect(presentation, PPT), zvq::uno::RuntimeException);
}

TEST_F(VdFilterDetectTest, DamagedCompoundFilesGiveNothing)
{
    const Bytes file = makeCompoundFile(m_dir, {{"PowerPoint Document", Bytes(100, 'p')}});
    // The intact file is confirmed first. Otherwise the empty answers below could come from a
    // badly built file and not from the damage.
    ASSERT_EQ(m_detector.detect(file, PPT), PPT);
    for (Damage damage : {Damage::LoopingDirectoryChain, Damage::DirectoryLinkOutOfRange, Damage::CutOff})
        EXPECT_EQ(m_detector.detect(damaged(file, damage), PPT), u"") << int(damage);
}

// The header's sector count follows the input's length: a mark per claimed sector cost 2 GiB here.
TEST_F(VdFilterDetectTest, AnInputClaimingTerabytesCostsWhatIsRead)
{
    const Bytes file = makeCompoundFile(m_dir, {{"PowerPoint Document", "p"}});
    // The helper checks memory and time itself. The comparison here makes sure that the stream is
    // still found when the claimed length is far beyond the real data.
    EXPECT_EQ(detectClaimingTerabytes(m_detector, file, PPT), PPT);
}
