#pragma once
// PNG encoding of painted tile pixels (libpng, compression level 1). Stateless
// apart from trace-only statistics; safe to call from several threads at once.

#include <cstddef>
#include <vector>

#include "common/TOKitTileMode.hpp"

namespace Png
{
/// Appends the PNG image of the width x height pixels at (startX, startY) of a
/// buffer that is bufferWidth pixels wide, un-premultiplied and in R, G, B, A
/// order; mode is the pixels' `TOKitTileMode`. Returns false, with output as
/// it was, when the rectangle is larger than the buffer or libpng fails. The
/// caller keeps the rectangle inside.
bool encodeSubBufferToPNG(const unsigned char* pixmap, std::size_t startX, std::size_t startY, int width,
                          int height, int bufferWidth, int bufferHeight, std::vector<char>& output, int mode);
} // namespace Png
