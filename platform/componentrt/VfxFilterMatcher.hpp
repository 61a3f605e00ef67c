// VfxFilterMatcher: finds the office core's document filters of one application by name and
// flags; VfxFilter is one filter. The filters are a fixed table; matchers and filters are
// read-only and can be shared between threads.
#pragma once

#include "platform/componentrt/OUString.hpp"

#include <memory>

using VfxFilterFlags = sal_uInt32;
inline constexpr VfxFilterFlags VFX_FILTER_NONE = 0;
inline constexpr VfxFilterFlags VFX_FILTER_IMPORT = 0x00001;
inline constexpr VfxFilterFlags VFX_FILTER_EXPORT = 0x00002;
inline constexpr VfxFilterFlags VFX_FILTER_MUSTINSTALL = 0x20000;
inline constexpr VfxFilterFlags VFX_FILTER_CONSULTSERVICE = 0x40000;

class COMPONENTRT_PUBLIC VfxFilter
{
public:
    VfxFilter(rtl::OUString filterName, rtl::OUString typeName, VfxFilterFlags flags)
        : m_filterName(std::move(filterName)), m_typeName(std::move(typeName)), m_flags(flags)
    {
    }
    const rtl::OUString& GetFilterName() const { return m_filterName; }
    const rtl::OUString& GetTypeName() const { return m_typeName; }
    VfxFilterFlags GetFilterFlags() const { return m_flags; }

private:
    rtl::OUString m_filterName;
    rtl::OUString m_typeName;
    VfxFilterFlags m_flags;
};

class COMPONENTRT_PUBLIC VfxFilterMatcher
{
public:
    // The filters of the application with that short name ("vdraw", "vimpress", ...).
    explicit VfxFilterMatcher(const rtl::OUString& application);

    // The filter of that name that has every must flag and none of the mustNot flags, or null.
    std::shared_ptr<const VfxFilter> GetFilter4FilterName(const rtl::OUString& name,
                                                          VfxFilterFlags must = VFX_FILTER_NONE,
                                                          VfxFilterFlags mustNot = VFX_FILTER_NONE) const;

private:
    rtl::OUString m_application;
};
