// detectors::FormatDetector<D>: the component shell every type detector shares: the detection and
// service information interfaces, answered from D's constant names, and the factory. A detector
// D supplies detect, IMPLEMENTATION_NAME and SERVICE_NAMES; it keeps no state, so the office
// core's references own it and may call it from any thread.
#pragma once

#include "platform/componentrt/Detection.hpp"
#include "platform/componentrt/ImplHelper.hpp"

#include <new>

namespace detectors
{
template <class D>
class FormatDetector : public cppu::WeakImplHelper<com::kelt::varn::document::XExtendedFilterDetection,
                                                   com::kelt::varn::lang::XServiceInfo>
{
public:
    rtl::OUString detectType(zvq::uno::Sequence<com::kelt::varn::beans::PropertyValue>& descriptor) final
    {
        try
        {
            return static_cast<D*>(this)->detect(descriptor);
        }
        catch (const std::bad_alloc&)
        {
            // Input that needs more memory than there is stays unconfirmed; the caller goes on.
            return {};
        }
    }
    rtl::OUString getImplementationName() override { return D::IMPLEMENTATION_NAME; }
    bool supportsService(const rtl::OUString& serviceName) override { return cppu::supportsService(this, serviceName); }
    zvq::uno::Sequence<rtl::OUString> getSupportedServiceNames() override
    {
        zvq::uno::Sequence<rtl::OUString> names(static_cast<sal_Int32>(std::size(D::SERVICE_NAMES)));
        rtl::OUString* name = names.getArray();
        for (const char16_t* service : D::SERVICE_NAMES)
            *name++ = service;
        return names;
    }

    // The factory export's work: a new detector with one reference for the caller.
    static zvq::uno::XInterface* create()
    {
        auto* detector = new D;
        detector->acquire();
        return static_cast<cppu::OWeakObject*>(detector);
    }
};
} // namespace detectors
