// VwFilterDetect: confirms the type that the office core proposes for Rich Text Format, older
// Word binary and Word 97 files. The shell is detectors::FormatDetector.
#pragma once

#include "components/detectors/shell/FormatDetector.hpp"

namespace vw
{
class VwFilterDetect final : public detectors::FormatDetector<VwFilterDetect>
{
public:
    static constexpr const char16_t* IMPLEMENTATION_NAME = u"com.kelt.varn.comp.writer.FormatDetector";
    static constexpr const char16_t* SERVICE_NAMES[] = {u"com.kelt.varn.frame.ExtendedTypeDetection",
                                                         u"com.kelt.varn.text.FormatDetector",
                                                         u"com.kelt.varn.text.W4WFormatDetector"};

    // The answer of detectType, which the shell wraps.
    rtl::OUString detect(zvq::uno::Sequence<com::kelt::varn::beans::PropertyValue>& descriptor);
};
} // namespace vw
