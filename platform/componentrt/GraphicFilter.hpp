// GraphicFilter: the office core's graphic import and export formats; here a fixed table of the
// import formats, by number, short name and filter name. One per process, read-only.
#pragma once

#include "platform/componentrt/OUString.hpp"

inline constexpr sal_uInt16 GRFILTER_FORMAT_NOTFOUND = 0xFFFF;

class COMPONENTRT_PUBLIC GraphicFilter
{
public:
    static GraphicFilter& GetGraphicFilter();

    sal_uInt16 GetImportFormatCount() const;
    // The number of the import format with that short name (ignoring ASCII case), or
    // GRFILTER_FORMAT_NOTFOUND.
    sal_uInt16 GetImportFormatNumberForShortName(std::u16string_view shortName) const;
    // The name of the filter that imports the format; empty for an unknown number.
    rtl::OUString GetImportFormatTypeName(sal_uInt16 format) const;

private:
    GraphicFilter() = default;
};
