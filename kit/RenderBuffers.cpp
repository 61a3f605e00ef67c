/*
 * Keeps one zeroed canvas and two byte vectors whose memory survives from request to request until
 * release().
 */
#include "kit/RenderBuffers.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

RenderBuffers::~RenderBuffers() { std::free(_canvas); }

unsigned char* RenderBuffers::canvas(std::size_t bytes)
{
    if (bytes <= _canvasBytes)
    {
        // Clears just the bytes asked for; a larger canvas may hold old pixels beyond them.
        std::memset(_canvas, 0, bytes);
        return _canvas;
    }
    // calloc gets fresh zero pages without writing them.
    std::free(_canvas);
    _canvas = static_cast<unsigned char*>(std::calloc(bytes, 1));
    // Zero after a failure matches the null pointer, so a later call allocates again.
    _canvasBytes = _canvas ? bytes : 0;
    if (!_canvas)
        throw std::bad_alloc();
    return _canvas;
}

std::vector<char>& RenderBuffers::output()
{
    _output.clear();
    return _output;
}

std::vector<char>& RenderBuffers::message()
{
    _message.clear();
    return _message;
}

void RenderBuffers::release()
{
    std::free(_canvas);
    _canvas = nullptr;
    _canvasBytes = 0;
    // Swapping with an empty temporary frees the capacity, which clear() would keep.
    std::vector<char>().swap(_output);
    std::vector<char>().swap(_message);
}
