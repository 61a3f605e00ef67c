/*
 * Looks up import formats in a constant table, where a format's number is its index.
 */
#include "platform/componentrt/GraphicFilter.hpp"

#include <array>

namespace
{
struct ImportFormat
{
    const char16_t* shortName;
    const char16_t* filterName;
};

// Reordering or inserting rows changes the numbers that callers get: "jpg" gives 2 as the table
// stands.
constexpr std::array<ImportFormat, 5> IMPORT_FORMATS{{
    {u"BMP", u"BMP - MS Windows"},
    {u"GIF", u"GIF - Graphics Interchange"},
    {u"JPG", u"JPG - JPEG"},
    {u"PCD", u"PCD - Kodak Photo CD (768x512)"},
    {u"PNG", u"PNG - Portable Network Graphic"},
}};

} // namespace

GraphicFilter& GraphicFilter::GetGraphicFilter()
{
    // Built on the first call; C++ makes this initialisation happen once even with several
    // threads.
    static GraphicFilter filter;
    return filter;
}

sal_uInt16 GraphicFilter::GetImportFormatCount() const { return IMPORT_FORMATS.size(); }

sal_uInt16 GraphicFilter::GetImportFormatNumberForShortName(std::u16string_view shortName) const
{
    for (std::size_t i = 0; i < IMPORT_FORMATS.size(); ++i)
        if (rtl::OUString(IMPORT_FORMATS[i].shortName).equalsIgnoreAsciiCase(shortName))
            return static_cast<sal_uInt16>(i);
    return GRFILTER_FORMAT_NOTFOUND;
}

rtl::OUString GraphicFilter::GetImportFormatTypeName(sal_uInt16 format) const
{
    // The bounds check also covers GRFILTER_FORMAT_NOTFOUND, so a failed lookup can be passed on
    // and gives an empty name.
    return format < IMPORT_FORMATS.size() ? rtl::OUString(IMPORT_FORMATS[format].filterName) : rtl::OUString();
}
