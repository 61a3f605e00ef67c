// A type detector component loaded with dlopen through its factory export, for tests. The
// detector is released before its library.
#pragma once

#include "platform/componentrt/ComponentLibrary.hpp"
#include "platform/componentrt/test/support/DocumentFixtures.hpp"

namespace componentrt::test
{
class LoadedDetector
{
public:
    LoadedDetector(const char* library, const char* factory);

    // Detects bytes given as "InputStream", with "TypeName" and "URL" when not empty.
    rtl::OUString detect(const Bytes& bytes, const rtl::OUString& typeName = {}, const rtl::OUString& url = {});
    rtl::OUString detect(zvq::uno::Sequence<com::kelt::varn::beans::PropertyValue> media);
    // Detects the head followed by zero bytes up to size, handed over positionable and made as
    // they are read: an input as long as a sparse file of that size, which costs no memory.
    rtl::OUString detectPositionable(const Bytes& head, sal_uInt64 size, const rtl::OUString& typeName);
    const ComponentLibrary& library() const { return m_library; }
    com::kelt::varn::lang::XServiceInfo& info() { return *m_info.get(); }

    // Descriptors whose input cannot be read: no "InputStream", one holding a string or an
    // object that is no stream, an input of zero bytes, and inputs (positionable and one-way)
    // whose reads run out of memory; each with the type name.
    static std::vector<zvq::uno::Sequence<com::kelt::varn::beans::PropertyValue>> unreadableInputs(
        const rtl::OUString& typeName);

private:
    ComponentLibrary m_library;
    zvq::uno::Reference<com::kelt::varn::document::XExtendedFilterDetection> m_detector;
    zvq::uno::Reference<com::kelt::varn::lang::XServiceInfo> m_info;
};
} // namespace componentrt::test
