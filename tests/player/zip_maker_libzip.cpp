/*
 * Builds the test archive by letting libzip write it to a file in scratch and reading the bytes
 * back.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>

#include "zip_maker.h"

namespace player_test {

std::vector<unsigned char> makeZip(const std::string& scratch, const std::vector<ZipEntry>& entries) {
  const std::string path = scratch + "/archive.zip";
  std::error_code ec;
  std::filesystem::remove(path, ec);
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.name.ends_with("/")) {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The last argument 0 leaves the buffer with the caller. libzip reads it only in zip_close,
      // so entries must stay alive until then.
      zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      // The Unix mode sits in the upper 16 bits of the attributes.
      if (e.executable) zip_file_set_external_attributes(z, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, (0100755u << 16));
    }
    EXPECT_GE(idx, 0) << e.name << ": " << zip_strerror(z);
  }
  EXPECT_EQ(zip_close(z), 0);
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace player_test
