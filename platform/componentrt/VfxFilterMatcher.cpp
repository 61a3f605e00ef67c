/*
 * Looks filters up in a constant table by application, filter name and flags. The matcher holds
 * nothing but the application name, and each successful lookup builds a new filter object from its
 * row.
 */
#include "platform/componentrt/VfxFilterMatcher.hpp"

#include <array>

namespace
{
// The document filters of the applications, as far as file detection asks for them.
struct FilterRow
{
    const char16_t* application;
    const char16_t* filterName;
    const char16_t* typeName;
    VfxFilterFlags flags;
};

constexpr VfxFilterFlags IMPORT = VFX_FILTER_IMPORT;
constexpr VfxFilterFlags EXPORT = VFX_FILTER_EXPORT;

// The size must match the number of rows: with a larger one the spare rows would hold null names,
// which the lookup would read. PNG and JPEG have separate rows for import and export.
constexpr std::array<FilterRow, 9> FILTERS{{
    {u"vdraw", u"BMP - MS Windows", u"bmp_MS_Windows", IMPORT},
    {u"vdraw", u"GIF - Graphics Interchange", u"gif_Graphics_Interchange", IMPORT},
    {u"vdraw", u"JPG - JPEG", u"jpg_JPEG", IMPORT},
    {u"vdraw", u"PCD - Kodak Photo CD (768x512)", u"pcd_Photo_CD_Base", IMPORT},
    {u"vdraw", u"PCD - Kodak Photo CD (384x256)", u"pcd_Photo_CD_Base4", IMPORT},
    {u"vdraw", u"PCD - Kodak Photo CD (192x128)", u"pcd_Photo_CD_Base16", IMPORT},
    {u"vdraw", u"PNG - Portable Network Graphic", u"png_Portable_Network_Graphic", IMPORT},
    {u"vdraw", u"draw_png_Export", u"png_Portable_Network_Graphic", EXPORT},
    {u"vdraw", u"draw_jpg_Export", u"jpg_JPEG", EXPORT},
}};
} // namespace

VfxFilterMatcher::VfxFilterMatcher(const rtl::OUString& application) : m_application(application) {}

std::shared_ptr<const VfxFilter> VfxFilterMatcher::GetFilter4FilterName(const rtl::OUString& name,
                                                                        VfxFilterFlags must,
                                                                        VfxFilterFlags mustNot) const
{
    // The first matching row wins. Flags of 0 set no condition; "draw_png_Export" with IMPORT as
    // must gives null, since 2 & 1 is 0. An application without rows also gives null.
    for (const FilterRow& row : FILTERS)
        if (m_application == std::u16string_view(row.application) && name == std::u16string_view(row.filterName) &&
            (row.flags & must) == must && (row.flags & mustNot) == 0)
            return std::make_shared<const VfxFilter>(row.filterName, row.typeName, row.flags);
    return nullptr;
}
