#pragma once
// The canvas and reply buffers that tile rendering reuses from one request to
// the next, so that a request does not fault in fresh pages. One per Document,
// used and released on its "qvkit_runloop" thread only.

#include <cstddef>
#include <vector>

class RenderBuffers
{
public:
    RenderBuffers() = default;
    ~RenderBuffers();
    RenderBuffers(const RenderBuffers&) = delete;
    RenderBuffers& operator=(const RenderBuffers&) = delete;

    /// A zero-filled canvas of bytes, grown when needed; valid until the next
    /// call or release(). Throws std::bad_alloc.
    unsigned char* canvas(std::size_t bytes);
    /// The encoded images of a request; emptied, with the capacity kept.
    std::vector<char>& output();
    /// A reply message being assembled; emptied, with the capacity kept.
    std::vector<char>& message();

    /// Gives all memory back, as the document does when it trims.
    void release();

    std::size_t canvasCapacity() const { return _canvasBytes; }

private:
    unsigned char* _canvas = nullptr;
    std::size_t _canvasBytes = 0;
    std::vector<char> _output;
    std::vector<char> _message;
};
