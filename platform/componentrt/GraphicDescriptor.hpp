// GraphicDescriptor: tells a graphic file's format from its first bytes, for the office core's
// graphic import. Reads the stream it is given from the stream's position and puts the
// position back. A short-lived object of its user's thread.
#pragma once

#include "platform/componentrt/VvStream.hpp"

enum class GraphicFileFormat
{
    NOT,
    BMP,
    GIF,
    JPG,
    PCD,
    PNG
};

class COMPONENTRT_PUBLIC GraphicDescriptor
{
public:
    // The path does not take part: every format known here has a signature in its bytes.
    GraphicDescriptor(VvStream& stream, const rtl::OUString* path);

    // True when the bytes are of a known format, which GetFileFormat then gives.
    bool Detect(bool extendedInfo = false);
    GraphicFileFormat GetFileFormat() const { return m_format; }
    // "BMP", "GIF", "JPG", "PCD" or "PNG"; empty for no format.
    static rtl::OUString GetImportFormatShortName(GraphicFileFormat format);

private:
    VvStream& m_stream;
    GraphicFileFormat m_format = GraphicFileFormat::NOT;
};
