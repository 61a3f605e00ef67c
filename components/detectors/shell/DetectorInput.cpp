/*
 * Opens the descriptor's input once, on construction. A missing input or a stream in error leaves
 * the pointer null, so callers must test it before reading.
 */
#include "components/detectors/shell/DetectorInput.hpp"

namespace detectors
{
using com::kelt::varn::io::XInputStream;
using zvq::uno::Reference;

DetectorInput::DetectorInput(const zvq::uno::Sequence<com::kelt::varn::beans::PropertyValue>& descriptor)
    : m_descriptor(descriptor)
{
    Reference<XInputStream> input(m_descriptor[u"InputStream"], zvq::uno::UNO_QUERY);
    if (!input.is())
        return;
    // Set before the stream is opened, so that opening it cannot prompt the user.
    m_medium.UseInteractionHandler(false);
    m_medium.setStreamToLoadFrom(input, true);
    VvStream* stream = m_medium.GetInStream();
    if (stream && stream->GetError() == ERRCODE_NONE)
        m_stream = stream;
}

rtl::OUString DetectorInput::text(const rtl::OUString& name) const
{
    return m_descriptor.getUnpackedValueOrDefault(name, rtl::OUString());
}
} // namespace detectors
