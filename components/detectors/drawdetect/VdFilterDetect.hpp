// VdFilterDetect: confirms binary presentations, graphics that the drawing application imports
// and CGM files for the office core. The shell is detectors::FormatDetector.
#pragma once

#include "components/detectors/shell/FormatDetector.hpp"

namespace vd
{
class VdFilterDetect final : public detectors::FormatDetector<VdFilterDetect>
{
public:
    static constexpr const char16_t* IMPLEMENTATION_NAME = u"com.kelt.varn.comp.draw.FormatDetector";
    static constexpr const char16_t* SERVICE_NAMES[] = {u"com.kelt.varn.frame.ExtendedTypeDetection"};

    // The answer of detectType, which the shell wraps.
    rtl::OUString detect(zvq::uno::Sequence<com::kelt::varn::beans::PropertyValue>& descriptor);
};
} // namespace vd
