// VmFilterDetect: confirms formula files from their bytes: an equation object of MTEF version 3
// or older in a compound file, or MathML text. The shell is detectors::FormatDetector.
#pragma once

#include "components/detectors/shell/FormatDetector.hpp"

namespace vm
{
class VmFilterDetect final : public detectors::FormatDetector<VmFilterDetect>
{
public:
    static constexpr const char16_t* IMPLEMENTATION_NAME = u"com.kelt.varn.comp.math.FormatDetector";
    static constexpr const char16_t* SERVICE_NAMES[] = {u"com.kelt.varn.frame.ExtendedTypeDetection"};

    // The answer of detectType, which the shell wraps.
    rtl::OUString detect(zvq::uno::Sequence<com::kelt::varn::beans::PropertyValue>& descriptor);
};
} // namespace vm
