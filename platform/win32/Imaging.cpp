/*
 * Decodes PNG data into 32-bit pixels in memory, then resizes them or premultiplies their alpha,
 * all behind COM interfaces. The factory reads a stream to its end and decodes it at once; the
 * decoder then hands out a frame holding the pixels. Frame, scaler and converter serve pixels
 * through the same base class, so any of them can be the source of the next. Scaler and converter
 * pull their source's whole image during Initialize and do not need the source afterwards. Until
 * Initialize has succeeded, their size, format and pixel calls return E_UNEXPECTED.
 */
#include "platform/win32/Imaging.hpp"
#include "platform/win32/ComInternal.hpp"
#include "platform/win32/ComObject.hpp"
#include "platform/win32/Error.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace Platform
{
namespace
{
// Pixels as blue, green, red, alpha bytes, rows top first.
struct Image
{
    UINT width = 0;
    UINT height = 0;
    GUID format = GUID_WICPixelFormat32bppBGRA;
    // Rows are packed without padding, so pixel (x, y) starts at (y * width + x) * 4.
    std::vector<std::uint8_t> bytes;
};

// Copies a rectangle, or the whole image when rect is null, into a buffer whose rows may be
// further apart than the image's own.
HRESULT copyOut(const Image& image, const WICRect* rect, UINT stride, UINT bufferSize, std::uint8_t* buffer)
{
    const WICRect whole{0, 0, static_cast<int>(image.width), static_cast<int>(image.height)};
    const WICRect r = rect ? *rect : whole;
    if (!buffer || r.X < 0 || r.Y < 0 || r.Width < 0 || r.Height < 0 ||
        r.X + r.Width > static_cast<int>(image.width) || r.Y + r.Height > static_cast<int>(image.height) ||
        stride < static_cast<UINT>(r.Width) * 4)
        return E_INVALIDARG;
    // The last row needs room only for its pixels, not a full stride: 3 rows of 10 pixels at
    // stride 64 need 64 * 2 + 40 = 168 bytes. The height test keeps r.Height - 1 from going below
    // zero, and the 64-bit product keeps large strides from wrapping.
    if (r.Height > 0 && static_cast<std::uint64_t>(stride) * (r.Height - 1) + r.Width * 4u > bufferSize)
        return E_INVALIDARG;
    for (int row = 0; row < r.Height; ++row)
        std::memcpy(buffer + static_cast<std::size_t>(row) * stride,
                    image.bytes.data() + (static_cast<std::size_t>(r.Y + row) * image.width + r.X) * 4,
                    static_cast<std::size_t>(r.Width) * 4);
    return S_OK;
}

// Pulls a full copy out of any source through its interface alone. The size has to be known first,
// since it fixes both the buffer and the stride.
HRESULT imageOf(IWICBitmapSource* source, Image& out)
{
    UINT width = 0, height = 0;
    HRESULT hr = source->GetSize(&width, &height);
    if (failed(hr))
        return hr;
    out.width = width;
    out.height = height;
    source->GetPixelFormat(&out.format);
    out.bytes.assign(static_cast<std::size_t>(width) * height * 4, 0);
    // A stride of exactly width * 4 gives the packed rows that Image requires.
    return source->CopyPixels(nullptr, width * 4, static_cast<UINT>(out.bytes.size()), out.bytes.data());
}

// Implements the three pixel calls once for the frame, scaler and converter. It is a template
// because each of their interfaces derives from IWICBitmapSource on its own, so the shared code
// has to sit below the particular interface.
template <typename Face> class SourceBase : public RuntimeClass<Face>
{
public:
    HRESULT GetSize(UINT* width, UINT* height) override
    {
        Image* image = ready();
        if (!image)
            return E_UNEXPECTED;
        *width = image->width;
        *height = image->height;
        return S_OK;
    }
    HRESULT GetPixelFormat(GUID* format) override
    {
        Image* image = ready();
        if (!image)
            return E_UNEXPECTED;
        *format = image->format;
        return S_OK;
    }
    HRESULT CopyPixels(const WICRect* rect, UINT stride, UINT bufferSize, std::uint8_t* buffer) override
    {
        Image* image = ready();
        return image ? copyOut(*image, rect, stride, bufferSize, buffer) : E_UNEXPECTED;
    }

protected:
    // Returns the image to serve, or null while there is none, which the callers turn into
    // E_UNEXPECTED.
    virtual Image* ready() = 0;
};

// Holds its own pixels from construction, so it is ready at once and can outlive the decoder that
// made it.
class Frame : public SourceBase<IWICBitmapFrameDecode>
{
public:
    explicit Frame(Image image) : decoded(std::move(image)) {}

private:
    Image* ready() override { return &decoded; }
    Image decoded;
};

// Area averaging: each target pixel is the mean of the source area it covers.
Image scaled(const Image& source, UINT width, UINT height)
{
    Image out;
    out.width = width;
    out.height = height;
    out.format = source.format;
    out.bytes.assign(static_cast<std::size_t>(width) * height * 4, 0);
    // Source pixels per target pixel. Going from 10 columns to 4 gives 2.5, so target column 1
    // covers 2.5 to 5: half of source column 2 and all of columns 3 and 4. When enlarging, the
    // value is below 1 and neighbouring target pixels share a source pixel.
    const double sx = static_cast<double>(source.width) / width;
    const double sy = static_cast<double>(source.height) / height;
    for (UINT y = 0; y < height; ++y)
    {
        const double y0 = y * sy, y1 = (y + 1) * sy;
        for (UINT x = 0; x < width; ++x)
        {
            const double x0 = x * sx, x1 = (x + 1) * sx;
            double sum[4] = {0, 0, 0, 0};
            double area = 0;
            // The limit against source.height matters when rounding pushes y1 slightly past the
            // last row, where ceil would add a row that does not exist. The column loop does the
            // same with the width.
            for (UINT iy = static_cast<UINT>(y0); iy < std::min<double>(std::ceil(y1), source.height); ++iy)
            {
                // The part of source row iy that lies between y0 and y1: 1 for a row fully inside,
                // a fraction at the edges.
                const double wy = std::min<double>(iy + 1, y1) - std::max<double>(iy, y0);
                for (UINT ix = static_cast<UINT>(x0); ix < std::min<double>(std::ceil(x1), source.width); ++ix)
                {
                    const double w = wy * (std::min<double>(ix + 1, x1) - std::max<double>(ix, x0));
                    const std::uint8_t* p = &source.bytes[(static_cast<std::size_t>(iy) * source.width + ix) * 4];
                    for (int c = 0; c < 4; ++c)
                        sum[c] += w * p[c];
                    // Summing the weights actually used keeps the mean right even if rounding
                    // makes them differ slightly from sx * sy.
                    area += w;
                }
            }
            std::uint8_t* q = &out.bytes[(static_cast<std::size_t>(y) * width + x) * 4];
            // A weighted mean of bytes stays within 0 to 255, so the rounded value fits the cast.
            for (int c = 0; c < 4; ++c)
                q[c] = static_cast<std::uint8_t>(std::lround(area > 0 ? sum[c] / area : 0));
        }
    }
    return out;
}

class Scaler : public SourceBase<IWICBitmapScaler>
{
public:
    // The interpolation mode is ignored; area averaging is used for all of them.
    HRESULT Initialize(IWICBitmapSource* source, UINT width, UINT height, int) override
    {
        // A zero target size would be a divisor in scaled.
        if (!source || width == 0 || height == 0)
            return E_INVALIDARG;
        Image input;
        const HRESULT hr = imageOf(source, input);
        if (failed(hr))
            return hr;
        if (input.width == 0 || input.height == 0)
            return E_INVALIDARG;
        // The source was read into a local image, so a failed repeat call leaves the earlier
        // result in place.
        result = scaled(input, width, height);
        initialised = true;
        return S_OK;
    }

private:
    Image* ready() override { return initialised ? &result : nullptr; }
    Image result;
    bool initialised = false;
};

class Converter : public SourceBase<IWICFormatConverter>
{
public:
    HRESULT Initialize(IWICBitmapSource* source, const GUID& format, int, IUnknown*, double, int) override
    {
        if (!source)
            return E_INVALIDARG;
        // Both accepted formats use 4 bytes a pixel in the same order, so conversion can work in
        // place on the copied pixels.
        if (format != GUID_WICPixelFormat32bppPBGRA && format != GUID_WICPixelFormat32bppBGRA)
            return WINCODEC_ERR_COMPONENTNOTFOUND;
        const HRESULT hr = imageOf(source, result);
        if (failed(hr))
            return hr;
        // Pixels that are already premultiplied must not be multiplied again, which would darken
        // them.
        if (format == GUID_WICPixelFormat32bppPBGRA && result.format == GUID_WICPixelFormat32bppBGRA)
        {
            // Adding 127 makes the integer division round to nearest: colour 201 at alpha 128 is
            // 25728, which gives 101 where plain division gives 100. The inner loop stops before
            // the alpha byte, which has to stay unchanged as the factor for all three colours.
            for (std::size_t i = 0; i < result.bytes.size(); i += 4)
                for (int c = 0; c < 3; ++c)
                    result.bytes[i + c] = static_cast<std::uint8_t>((result.bytes[i + c] * result.bytes[i + 3] + 127) / 255);
        }
        result.format = format;
        initialised = true;
        return S_OK;
    }

private:
    Image* ready() override { return initialised ? &result : nullptr; }
    Image result;
    bool initialised = false;
};

// Holds an image that is already decoded, so asking for a frame cannot fail on bad PNG data.
class Decoder : public RuntimeClass<IWICBitmapDecoder>
{
public:
    explicit Decoder(Image image) : image(std::move(image)) {}
    HRESULT GetFrameCount(UINT* count) override
    {
        *count = 1;
        return S_OK;
    }
    // Each call builds a new frame with its own copy of the pixels. Detach hands the new object's
    // reference to the caller, who must release it. The output is cleared before the index is
    // checked, so a bad index leaves null there.
    HRESULT GetFrame(UINT index, IWICBitmapFrameDecode** frame) override
    {
        if (!frame)
            return E_POINTER;
        *frame = nullptr;
        if (index != 0)
            return E_INVALIDARG;
        *frame = Make<Frame>(image).Detach();
        return S_OK;
    }

private:
    Image image;
};

// A read-only stream over borrowed bytes. Position never exceeds length: Seek refuses to go past
// the end, and Read advances by no more than what is left.
class MemoryStream : public RuntimeClass<IWICStream>
{
public:
    HRESULT InitializeFromMemory(std::uint8_t* data, DWORD size) override
    {
        // Null data with size 0 is accepted and makes an empty stream.
        if (!data && size > 0)
            return E_INVALIDARG;
        bytes = data;
        length = size;
        position = 0;
        return S_OK;
    }
    HRESULT Read(void* buffer, ULONG size, ULONG* read) override
    {
        // The subtraction is unsigned and relies on position staying within length.
        const ULONG count = static_cast<ULONG>(std::min<std::uint64_t>(size, length - position));
        if (count > 0)
            std::memcpy(buffer, bytes + position, count);
        position += count;
        if (read)
            *read = count;
        // A short read is reported as S_FALSE although its bytes are valid: with 10 bytes,
        // position 8 and a request for 4, it copies 2 and returns S_FALSE.
        return count < size ? S_FALSE : S_OK;
    }
    HRESULT Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
    HRESULT Seek(std::int64_t move, DWORD origin, std::uint64_t* newPosition) override
    {
        const std::int64_t base = origin == STREAM_SEEK_SET ? 0
                                  : origin == STREAM_SEEK_CUR ? static_cast<std::int64_t>(position)
                                                              : static_cast<std::int64_t>(length);
        // Landing exactly on the end is allowed, going past it is not; with 10 bytes, a move of -3
        // from the end gives 7. An unknown origin is also caught here, because the choice of base
        // above treats it like the end.
        if (origin > STREAM_SEEK_END || base + move < 0 || base + move > static_cast<std::int64_t>(length))
            return STG_E_INVALIDFUNCTION;
        position = static_cast<std::uint64_t>(base + move);
        if (newPosition)
            *newPosition = position;
        return S_OK;
    }
    HRESULT Stat(STATSTG* stat, DWORD) override
    {
        if (!stat)
            return STG_E_INVALIDPOINTER;
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        stat->cbSize = length;
        return S_OK;
    }
    HRESULT SetSize(std::uint64_t) override { return E_NOTIMPL; }
    HRESULT CopyTo(IStream*, std::uint64_t, std::uint64_t*, std::uint64_t*) override { return E_NOTIMPL; }
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT LockRegion(std::uint64_t, std::uint64_t, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(std::uint64_t, std::uint64_t, DWORD) override { return E_NOTIMPL; }
    HRESULT Clone(IStream**) override { return E_NOTIMPL; }

private:
    const std::uint8_t* bytes = nullptr;
    std::uint64_t length = 0;
    std::uint64_t position = 0;
};

// Reads from the stream's current position in chunks; 20000 bytes arrive as 8192, 8192 and 3616. A
// read error ends the loop like the end of the data, and the decoder then judges what was
// collected.
std::string readWhole(IStream* stream)
{
    std::string bytes;
    char buffer[8192];
    for (;;)
    {
        // Reset each round, so a failing Read that does not set it appends nothing.
        ULONG read = 0;
        const HRESULT hr = stream->Read(buffer, sizeof buffer, &read);
        // Appended before the result is tested, because the last chunk can come with S_FALSE.
        bytes.append(buffer, read);
        if (hr != S_OK || read == 0)
            return bytes;
    }
}

bool decodePng(const std::string& bytes, Image& image)
{
    png_image png;
    // libpng's simplified interface requires a zeroed structure with its version set before the
    // first call.
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
        return false;
    // Set after the header is read, which fills in the file's own format, and before
    // PNG_IMAGE_SIZE, which depends on it. libpng then converts any kind of PNG to these four
    // channels.
    png.format = PNG_FORMAT_BGRA;
    image.width = png.width;
    image.height = png.height;
    image.format = GUID_WICPixelFormat32bppBGRA;
    image.bytes.assign(PNG_IMAGE_SIZE(png), 0);
    // A row stride of 0 asks for packed rows. No background colour is needed because alpha is
    // kept.
    if (!png_image_finish_read(&png, nullptr, image.bytes.data(), 0, nullptr))
    {
        png_image_free(&png);
        return false;
    }
    return true;
}

class Factory : public RuntimeClass<IWICImagingFactory>
{
public:
    HRESULT CreateStream(IWICStream** stream) override
    {
        if (!stream)
            return E_POINTER;
        *stream = Make<MemoryStream>().Detach();
        return S_OK;
    }
    // The stream is consumed in this call and not kept, so the decoder does not depend on it or on
    // the memory behind it. Vendor and options are ignored.
    HRESULT CreateDecoderFromStream(IStream* stream, const GUID*, int, IWICBitmapDecoder** decoder) override
    {
        if (!stream || !decoder)
            return E_INVALIDARG;
        *decoder = nullptr;
        Image image;
        if (!decodePng(readWhole(stream), image))
            return WINCODEC_ERR_COMPONENTNOTFOUND;
        *decoder = Make<Decoder>(std::move(image)).Detach();
        return S_OK;
    }
    HRESULT CreateBitmapScaler(IWICBitmapScaler** scaler) override
    {
        if (!scaler)
            return E_POINTER;
        *scaler = Make<Scaler>().Detach();
        return S_OK;
    }
    HRESULT CreateFormatConverter(IWICFormatConverter** converter) override
    {
        if (!converter)
            return E_POINTER;
        *converter = Make<Converter>().Detach();
        return S_OK;
    }
};
} // namespace

namespace Detail
{
// QueryInterface takes a reference for the caller, and the local one is dropped on return. If the
// interface is not supported, that local reference is the last and the factory goes away.
HRESULT makeImagingFactory(REFIID riid, void** object)
{
    ComPtr<IWICImagingFactory> factory = Make<Factory>();
    return factory->QueryInterface(riid, object);
}
} // namespace Detail
} // namespace Platform
