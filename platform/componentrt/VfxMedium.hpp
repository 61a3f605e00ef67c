// VfxMedium: the office core's view of a document's source while it is detected or loaded. Here
// it reads from an input stream that the caller hands over; the medium owns the VvStream it
// gives out and never asks the user anything. Used on the caller's thread.
#pragma once

#include "platform/componentrt/Detection.hpp"
#include "platform/componentrt/VvStream.hpp"

#include <memory>

class COMPONENTRT_PUBLIC VfxMedium
{
public:
    VfxMedium();
    ~VfxMedium();
    VfxMedium(const VfxMedium&) = delete;
    VfxMedium& operator=(const VfxMedium&) = delete;

    void UseInteractionHandler(bool use) { m_interaction = use; }
    // The medium reads from the stream; only read-only media are supported.
    void setStreamToLoadFrom(const zvq::uno::Reference<com::kelt::varn::io::XInputStream>& stream, bool readOnly);
    // A positionable stream over the input, or null when there is no input.
    VvStream* GetInStream();

private:
    zvq::uno::Reference<com::kelt::varn::io::XInputStream> m_input;
    std::unique_ptr<VvStream> m_stream;
    bool m_interaction = true;
};
