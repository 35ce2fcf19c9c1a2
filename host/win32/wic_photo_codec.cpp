// The photo codec on Windows: the Windows Imaging Component, in the calling thread's COM
// apartment (a multi-threaded one when the thread has none). Decoding reads metadata on demand;
// the picture is turned by a flip-rotator, cut by a clipper, scaled with the Fant mode and
// converted to straight RGBA; the JPEG is written at quality 0.85 into a memory stream that frees
// its memory on release. Every COM object is released on every path.
#include "profile_photo_normalizer.h"

#include <windows.h>
#include <objbase.h>
#include <ocidl.h>
#include <propidl.h>
#include <wincodec.h>

#include <cstring>

namespace quenlo::host {

namespace {

// Owns one COM reference.
template <typename T>
class Com {
public:
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() { reset(); }
    void reset()
    {
        if (p_ != nullptr) {
            p_->Release();
            p_ = nullptr;
        }
    }
    T** out()
    {
        reset();
        return &p_;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

WICBitmapTransformOptions transformOf(int orientation)
{
    switch (orientation) {
    case 2: return WICBitmapTransformFlipHorizontal;
    case 3: return WICBitmapTransformRotate180;
    case 4: return WICBitmapTransformFlipVertical;
    case 5: return static_cast<WICBitmapTransformOptions>(WICBitmapTransformRotate90 | WICBitmapTransformFlipHorizontal);
    case 6: return WICBitmapTransformRotate90;
    case 7: return static_cast<WICBitmapTransformOptions>(WICBitmapTransformRotate270 | WICBitmapTransformFlipHorizontal);
    case 8: return WICBitmapTransformRotate270;
    default: return WICBitmapTransformRotate0;
    }
}

class WicPhotoCodec final : public PhotoCodec {
public:
    ~WicPhotoCodec() override
    {
        frame_.reset();
        decoder_.reset();
        stream_.reset();
        factory_.reset();
        if (uninitialize_)
            CoUninitialize();
    }

    std::int32_t start() override
    {
        const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (SUCCEEDED(init))
            uninitialize_ = true;
        else if (init != RPC_E_CHANGED_MODE)
            return kPhotoSystem;
        if (FAILED(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                    reinterpret_cast<void**>(factory_.out()))))
            return kPhotoSystem;
        return kPhotoOk;
    }

    std::int32_t open(const std::uint8_t* data, std::uint32_t length, PhotoHeader& header) override
    {
        if (FAILED(factory_->CreateStream(stream_.out()))
            || FAILED(stream_->InitializeFromMemory(const_cast<BYTE*>(data), length))
            || FAILED(factory_->CreateDecoderFromStream(stream_.get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                                        decoder_.out())))
            return kPhotoUnusable;
        GUID container{};
        if (FAILED(decoder_->GetContainerFormat(&container)))
            return kPhotoUnusable;
        if (IsEqualGUID(container, GUID_ContainerFormatJpeg))
            header.container = PhotoContainer::jpeg;
        else if (IsEqualGUID(container, GUID_ContainerFormatPng))
            header.container = PhotoContainer::png;
        else
            return kPhotoUnusable;
        UINT width = 0;
        UINT height = 0;
        if (FAILED(decoder_->GetFrame(0, frame_.out())) || FAILED(frame_->GetSize(&width, &height)))
            return kPhotoUnusable;
        header.width = width;
        header.height = height;
        return kPhotoOk;
    }

    int orientation() override
    {
        Com<IWICMetadataQueryReader> reader;
        if (FAILED(frame_->GetMetadataQueryReader(reader.out())) || !reader)
            return 1;
        PROPVARIANT value;
        PropVariantInit(&value);
        int orientation = 1;
        if (SUCCEEDED(reader->GetMetadataByName(L"/app1/ifd/{ushort=274}", &value)) && value.vt == VT_UI2)
            orientation = value.uiVal;
        PropVariantClear(&value);
        return orientation;
    }

    std::int32_t renderSquare(const PhotoCrop& crop, std::uint8_t* rgba) override
    {
        IWICBitmapSource* source = frame_.get();
        Com<IWICBitmapFlipRotator> rotator;
        if (crop.orientation != 1) {
            if (FAILED(factory_->CreateBitmapFlipRotator(rotator.out()))
                || FAILED(rotator->Initialize(frame_.get(), transformOf(crop.orientation))))
                return kPhotoUnusable;
            source = rotator.get();
        }
        UINT width = 0;
        UINT height = 0;
        if (FAILED(source->GetSize(&width, &height)))
            return kPhotoUnusable;
        const WICRect rect{INT(crop.turned.left), INT(crop.turned.top), INT(crop.turned.width), INT(crop.turned.height)};
        Com<IWICBitmapClipper> clipper;
        Com<IWICBitmapScaler> scaler;
        Com<IWICFormatConverter> converter;
        if (FAILED(factory_->CreateBitmapClipper(clipper.out())) || FAILED(clipper->Initialize(source, &rect))
            || FAILED(factory_->CreateBitmapScaler(scaler.out()))
            || FAILED(scaler->Initialize(clipper.get(), kPhotoSide, kPhotoSide, WICBitmapInterpolationModeFant))
            || FAILED(factory_->CreateFormatConverter(converter.out()))
            || FAILED(converter->Initialize(scaler.get(), GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone, nullptr,
                                            0.0, WICBitmapPaletteTypeCustom))
            || FAILED(converter->CopyPixels(nullptr, kPhotoSide * 4, UINT(kPhotoRgbaBytes), rgba)))
            return kPhotoUnusable;
        return kPhotoOk;
    }

    std::int32_t encodeJpeg(const std::uint8_t* bgr, std::vector<std::uint8_t>& jpeg) override
    {
        Com<IStream> stream;
        if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.out())))
            return kPhotoSystem;
        Com<IWICBitmapEncoder> encoder;
        Com<IWICBitmapFrameEncode> frame;
        Com<IPropertyBag2> bag;
        if (FAILED(factory_->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.out()))
            || FAILED(encoder->Initialize(stream.get(), WICBitmapEncoderNoCache))
            || FAILED(encoder->CreateNewFrame(frame.out(), bag.out())))
            return kPhotoSystem;
        PROPBAG2 option{};
        wchar_t name[] = L"ImageQuality";
        option.pstrName = name;
        VARIANT quality;
        VariantInit(&quality);
        quality.vt = VT_R4;
        quality.fltVal = float(kPhotoJpegQuality) / 100.0f;
        WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
        if (FAILED(bag->Write(1, &option, &quality)) || FAILED(frame->Initialize(bag.get()))
            || FAILED(frame->SetSize(kPhotoSide, kPhotoSide)) || FAILED(frame->SetPixelFormat(&format)))
            return kPhotoSystem;
        if (!IsEqualGUID(format, GUID_WICPixelFormat24bppBGR))
            return kPhotoSystem;
        if (FAILED(frame->WritePixels(kPhotoSide, kPhotoSide * 3, UINT(kPhotoBgrBytes), const_cast<BYTE*>(bgr)))
            || FAILED(frame->Commit()) || FAILED(encoder->Commit()))
            return kPhotoSystem;
        STATSTG stat{};
        if (FAILED(stream->Stat(&stat, STATFLAG_NONAME)) || stat.cbSize.QuadPart < 1
            || stat.cbSize.QuadPart > kPhotoOutputCapacity)
            return kPhotoSystem;
        const ULONG size = ULONG(stat.cbSize.QuadPart);
        LARGE_INTEGER start{};
        ULONG read = 0;
        jpeg.assign(size, 0);
        if (FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr)) || FAILED(stream->Read(jpeg.data(), size, &read))
            || read != size)
            return kPhotoSystem;
        return kPhotoOk;
    }

private:
    bool uninitialize_ = false;
    Com<IWICImagingFactory> factory_;
    Com<IWICStream> stream_;
    Com<IWICBitmapDecoder> decoder_;
    Com<IWICBitmapFrameDecode> frame_;
};

} // namespace

std::unique_ptr<PhotoCodec> makePhotoCodec()
{
    return std::make_unique<WicPhotoCodec>();
}

} // namespace quenlo::host
