/*
 * Reads PNGs back with libpng's simplified API and checks mode bits with stat, for the tray tests
 * on Linux.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include "tray_test_support.h"

std::vector<uint8_t> decodePNG(const std::string& bytes, unsigned& w, unsigned& h) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return {};
  // Set before PNG_IMAGE_SIZE, which derives the bytes per pixel from it.
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return {};
  // Written only after a full decode; a failure leaves the caller's values.
  w = img.width;
  h = img.height;
  return px;
}

void expectOwnerOnly(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
}
