/*
 * Decodes a PNG through the Windows Imaging Component: the bytes become a memory stream, a decoder
 * yields the first frame, and a converter turns that into 32-bit RGBA. A small owner releases each
 * COM object on every return path.
 */
#include <windows.h>
// After windows.h, which they need.
#include <shlwapi.h>
#include <wincodec.h>

#include "tray_test_support.h"

namespace {

// Releases a COM object when it goes.
template <class T>
struct Com {
  // Open to direct assignment, because SHCreateMemStream returns its object instead of filling an
  // out parameter.
  T* p = nullptr;
  ~Com() {
    if (p) p->Release();
  }
  // Overwrites the pointer without releasing it, so use it only while p is null.
  T** out() { return &p; }
  T* operator->() const { return p; }
};

}  // namespace

std::vector<uint8_t> decodePNG(const std::string& bytes, unsigned& w, unsigned& h) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Com<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              reinterpret_cast<void**>(factory.out()))))
    return {};
  Com<IStream> stream;
  stream.p = SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()), UINT(bytes.size()));
  Com<IWICBitmapDecoder> decoder;
  Com<IWICBitmapFrameDecode> frame;
  Com<IWICFormatConverter> rgba;
  // The order matters: each step uses a pointer filled by the one before, and || stops at the
  // first failure.
  if (!stream.p ||
      FAILED(factory->CreateDecoderFromStream(stream.p, nullptr, WICDecodeMetadataCacheOnDemand, decoder.out())) ||
      FAILED(decoder->GetFrame(0, frame.out())) || FAILED(factory->CreateFormatConverter(rgba.out())) ||
      FAILED(rgba->Initialize(frame.p, GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone, nullptr, 0,
                              WICBitmapPaletteTypeCustom)))
    return {};
  UINT width = 0, height = 0;
  if (FAILED(rgba->GetSize(&width, &height))) return {};
  std::vector<uint8_t> px(size_t(width) * height * 4);
  // Rows are packed without padding, so a 32-pixel row takes 128 bytes.
  if (FAILED(rgba->CopyPixels(nullptr, width * 4, UINT(px.size()), px.data()))) return {};
  w = width;
  h = height;
  return px;
}

void expectOwnerOnly(const std::string&) {}
