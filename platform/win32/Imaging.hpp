#pragma once
// Stand-in for the imaging component's factory as the hover card uses it: a stream
// over memory, a PNG decoder (libpng) with one frame, a scaler (area averaging, which
// is what the Fant mode does) and a converter to premultiplied BGRA. Made with
// coCreateInstance(CLSID_WICImagingFactory, ...). Any thread.

#include "platform/win32/FileStream.hpp"

namespace Platform
{
constexpr CLSID CLSID_WICImagingFactory = guid("cacaf262-9370-4615-a13b-9f5539da4c0a");
constexpr GUID GUID_WICPixelFormat32bppBGRA = guid("6fddc324-4e03-4bfe-b185-3d77768dc90f");
constexpr GUID GUID_WICPixelFormat32bppPBGRA = guid("6fddc324-4e03-4bfe-b185-3d77768dc910");
constexpr int WICBitmapInterpolationModeFant = 3;
constexpr int WICDecodeMetadataCacheOnDemand = 0;
constexpr int WICBitmapDitherTypeNone = 0;
constexpr int WICBitmapPaletteTypeCustom = 0;
constexpr HRESULT WINCODEC_ERR_COMPONENTNOTFOUND = static_cast<HRESULT>(0x88982F50);
constexpr HRESULT WINCODEC_ERR_BADIMAGE = static_cast<HRESULT>(0x88982F60);

struct WICRect
{
    int X = 0;
    int Y = 0;
    int Width = 0;
    int Height = 0;
};

struct IWICBitmapSource : IUnknown
{
    static constexpr IID iid = guid("00000120-a8f2-4877-ba0a-fd2b6645fb94");
    virtual HRESULT GetSize(UINT* width, UINT* height) = 0;
    virtual HRESULT GetPixelFormat(GUID* format) = 0;
    /// Rows of the rectangle (null: all), stride bytes apart, 4 bytes a pixel.
    virtual HRESULT CopyPixels(const WICRect* rect, UINT stride, UINT bufferSize, std::uint8_t* buffer) = 0;
};

struct IWICBitmapFrameDecode : IWICBitmapSource
{
    static constexpr IID iid = guid("3b16811b-6a43-4ec9-a813-3d930c13b940");
    using BaseInterface = IWICBitmapSource;
};

struct IWICBitmapScaler : IWICBitmapSource
{
    static constexpr IID iid = guid("00000302-a8f2-4877-ba0a-fd2b6645fb94");
    using BaseInterface = IWICBitmapSource;
    virtual HRESULT Initialize(IWICBitmapSource* source, UINT width, UINT height, int mode) = 0;
};

struct IWICFormatConverter : IWICBitmapSource
{
    static constexpr IID iid = guid("00000301-a8f2-4877-ba0a-fd2b6645fb94");
    using BaseInterface = IWICBitmapSource;
    virtual HRESULT Initialize(IWICBitmapSource* source, const GUID& format, int dither, IUnknown* palette,
                               double alphaThreshold, int paletteType) = 0;
};

struct IWICBitmapDecoder : IUnknown
{
    static constexpr IID iid = guid("9edde9e7-8dee-47ea-99df-e6faf2ed44bf");
    virtual HRESULT GetFrameCount(UINT* count) = 0;
    virtual HRESULT GetFrame(UINT index, IWICBitmapFrameDecode** frame) = 0;
};

struct IWICStream : IStream
{
    static constexpr IID iid = guid("135ff860-22b7-4ddf-b0f6-218f4f299a43");
    using BaseInterface = IStream;
    /// The stream reads the caller's bytes, which must outlive it.
    virtual HRESULT InitializeFromMemory(std::uint8_t* bytes, DWORD size) = 0;
};

struct IWICImagingFactory : IUnknown
{
    static constexpr IID iid = guid("ec5ec8a9-c395-4314-9c77-54d7a935ff70");
    virtual HRESULT CreateStream(IWICStream** stream) = 0;
    /// WINCODEC_ERR_COMPONENTNOTFOUND when the bytes are not a PNG image.
    virtual HRESULT CreateDecoderFromStream(IStream* stream, const GUID* vendor, int options,
                                            IWICBitmapDecoder** decoder) = 0;
    virtual HRESULT CreateBitmapScaler(IWICBitmapScaler** scaler) = 0;
    virtual HRESULT CreateFormatConverter(IWICFormatConverter** converter) = 0;
};
} // namespace Platform
