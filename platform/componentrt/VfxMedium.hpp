// VfxMedium: the office core's view of a document's source while it is detected or loaded. Here
// it reads from an input stream that the caller hands over: through the stream's positioning when
// it has one, else keeping what it read, up to MAX_BUFFERED bytes. The medium owns the VvStream it
// gives out and never asks the user anything. Used on the caller's thread.
#pragma once

#include "platform/componentrt/Detection.hpp"
#include "platform/componentrt/VvStream.hpp"

#include <memory>

class COMPONENTRT_PUBLIC VfxMedium
{
public:
    // The most bytes kept of an input that cannot be positioned, unless the medium is told otherwise.
    static constexpr std::size_t MAX_BUFFERED = 64 << 20;

    // A medium that keeps at most maxBuffered bytes of an input that cannot be positioned.
    explicit VfxMedium(std::size_t maxBuffered = MAX_BUFFERED);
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
    std::size_t m_maxBuffered;
    bool m_interaction = true;
};
