// detectors::DetectorInput: one detection's view of a media descriptor: its entries by name and
// its input stream, read through a medium that never asks the user anything. Lives for one
// detectType call on the caller's thread; the medium and its stream go with it.
#pragma once

#include "platform/componentrt/SequenceAsHashMap.hpp"
#include "platform/componentrt/VfxMedium.hpp"

namespace detectors
{
class DetectorInput
{
public:
    explicit DetectorInput(const zvq::uno::Sequence<com::kelt::varn::beans::PropertyValue>& descriptor);

    // The entry's string, empty when it is absent or holds no string.
    rtl::OUString text(const rtl::OUString& name) const;
    // The input as a stream, or null when the descriptor has no usable "InputStream".
    VvStream* stream() const { return m_stream; }

private:
    comphelper::SequenceAsHashMap m_descriptor;
    VfxMedium m_medium;
    VvStream* m_stream = nullptr;
};
} // namespace detectors
