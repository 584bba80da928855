// PNG through libpng, which the Linux build has anyway.
#include <png.h>

#include "tray/tray_icon.h"

namespace tray {

// Encodes in two passes: the first call, with a null buffer, only works out the size, and the
// second fills a string of that length. The row stride of 0 means tightly packed rows, so rgba has
// to hold width * height * 4 bytes.
base::Result<std::string> EncodePNG(const std::vector<uint8_t>& rgba, int width, int height) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = png_uint_32(width);
  img.height = png_uint_32(height);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
    return base::Error(std::string("png: ") + img.message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
    return base::Error(std::string("png: ") + img.message);
  }
  out.resize(size);
  return out;
}

}  // namespace tray
