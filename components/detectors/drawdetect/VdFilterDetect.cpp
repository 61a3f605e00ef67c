/*
 * Decides which import type fits a stream and returns its name, or an empty string if none does. A
 * proposed PowerPoint type is checked against the storage alone; anything else goes through
 * graphic detection, with CGM as the last resort. The steps share one stream and move its
 * position, so each rewinds it before reading. Detecting a Photo CD image also writes a setting
 * that the import reads later.
 */
#include "components/detectors/drawdetect/VdFilterDetect.hpp"

#include "components/detectors/shell/DetectorInput.hpp"
#include "platform/componentrt/FilterConfigItem.hpp"
#include "platform/componentrt/GraphicDescriptor.hpp"
#include "platform/componentrt/GraphicFilter.hpp"
#include "platform/componentrt/INetURLObject.hpp"
#include "platform/componentrt/Ucb.hpp"
#include "platform/componentrt/VfxFilterMatcher.hpp"
#include "platform/componentrt/VotStorage.hpp"

namespace vd
{
namespace
{
using rtl::OUString;

OUString detectPresentation(VvStream& stream, const OUString& type)
{
    stream.Seek(0);
    // An empty stream is turned away before a storage is opened on it.
    if (stream.remainingSize() == 0)
        return {};
    try
    {
        tools::VvRef<VotStorage> storage = new VotStorage(&stream, false);
        // Being a storage is not enough, since other formats use that container too; the named
        // stream marks a presentation.
        if (storage->GetError() == ERRCODE_NONE && storage->IsStream(u"PowerPoint Document"))
            return type;
    }
    catch (const com::kelt::varn::ucb::ContentCreationException&)
    {
    }
    return {};
}

// The Photo CD import reads the resolution that the proposed type asks for.
void storePhotoCdResolution(const OUString& type)
{
    // Base4 gives 1, Base16 gives 0, and any other type falls back to 2.
    sal_Int32 resolution = type == u"pcd_Photo_CD_Base4" ? 1 : type == u"pcd_Photo_CD_Base16" ? 0 : 2;
    FilterConfigItem(u"Office.Common/Filter/Graphic/Import/PCD").WriteInt32(u"Resolution", resolution);
}

OUString detectGraphic(GraphicFileFormat format, const OUString& type)
{
    OUString shortName = GraphicDescriptor::GetImportFormatShortName(format);
    GraphicFilter& filter = GraphicFilter::GetGraphicFilter();
    // The format is mapped from short name to filter number to filter name, because the matcher
    // looks filters up by name.
    OUString filterName = filter.GetImportFormatTypeName(filter.GetImportFormatNumberForShortName(shortName));
    if (shortName.equalsIgnoreAsciiCase(u"PCD"))
        storePhotoCdResolution(type);
    std::shared_ptr<const VfxFilter> found = VfxFilterMatcher(u"vdraw").GetFilter4FilterName(
        filterName, VFX_FILTER_NONE, VFX_FILTER_MUSTINSTALL | VFX_FILTER_CONSULTSERVICE);
    // A recognised format without a matching filter still yields no type.
    return found ? found->GetTypeName() : OUString();
}

bool isMetafile(VvStream& stream, const OUString& url)
{
    // A first byte below 16 is a weak sign that many binary files share, so the extension has to
    // match first.
    if (!INetURLObject(url).getExtension().equalsIgnoreAsciiCase(u"cgm"))
        return false;
    stream.Seek(0);
    unsigned char first = 0;
    // A file without a first byte is no metafile.
    return stream.ReadBytes(&first, 1) == 1 && first < 16;
}
} // namespace

OUString VdFilterDetect::detect(zvq::uno::Sequence<com::kelt::varn::beans::PropertyValue>& descriptor)
{
    detectors::DetectorInput input(descriptor);
    OUString type = input.text(u"TypeName");
    VvStream* stream = input.stream();
    if (!stream)
        return {};
    // A prefix match lets longer type names through, and the proposed name is returned unchanged.
    if (type.startsWith(u"impress_MS_PowerPoint_97"))
        return detectPresentation(*stream, type);

    stream->Seek(0);
    OUString url = input.text(u"URL");
    GraphicDescriptor graphic(*stream, &url);
    if (graphic.Detect(false))
        return detectGraphic(graphic.GetFileFormat(), type);
    // Reached only when graphic detection fails, so a recognised graphic named .cgm keeps its
    // detected type.
    return isMetafile(*stream, url) ? OUString(u"impress_CGM_Computer_Graphics_Metafile") : OUString();
}
} // namespace vd

// C linkage and default visibility keep this symbol findable by its plain name when the library is
// loaded.
extern "C" __attribute__((visibility("default"))) zvq::uno::XInterface*
com_kelt_varn_comp_draw_FormatDetector_get_implementation(zvq::uno::XComponentContext*,
                                                          const zvq::uno::Sequence<zvq::uno::Any>&)
{
    return vd::VdFilterDetect::create();
}
