// The zip reader over libzip.
#include <zip.h>

#include <algorithm>

#include "player/zip_reader.h"

namespace player {

namespace {

struct ZipCloser {
  // Discards instead of closing: the archive is only read, so there is nothing to write back.
  void operator()(zip_t* z) const { zip_discard(z); }
};

class LibzipReader : public ZipReader {
 public:
  explicit LibzipReader(zip_t* za) : za_(za) {}

  // libzip counts in a signed type; the clamp keeps a negative result from turning into a huge
  // size_t.
  size_t Count() const override { return size_t(std::max<zip_int64_t>(zip_get_num_entries(za_.get(), 0), 0)); }

  base::Result<Entry> At(size_t index) override {
    const char* raw = zip_get_name(za_.get(), zip_uint64_t(index), 0);
    if (!raw) return base::Error(std::string("archive entry: ") + zip_strerror(za_.get()));
    Entry e{raw};
    zip_uint8_t opsys;
    zip_uint32_t attr;
    // The upper 16 bits hold the Unix mode: 0755 & 0111 is 0111, so executable, while 0644 gives
    // 0. If the attributes cannot be read, the entry is still returned, as not executable.
    if (zip_file_get_external_attributes(za_.get(), zip_uint64_t(index), 0, &opsys, &attr) == 0 &&
        opsys == ZIP_OPSYS_UNIX && ((attr >> 16) & 0111) != 0)
      e.executable = true;
    return e;
  }

  base::Status CopyTo(size_t index, platform::File& out, const std::string& name) override {
    zip_file_t* zf = zip_fopen_index(za_.get(), zip_uint64_t(index), 0);
    if (!zf) return base::Error("open " + name + ": " + zip_strerror(za_.get()));
    char buf[64 * 1024];
    base::Status result = base::Ok();
    for (;;) {
      zip_int64_t n = zip_fread(zf, buf, sizeof buf);
      if (n < 0) {
        // The message is built before zip_fclose, which frees the handle it comes from; both error
        // paths leave by break to reach that call.
        result = base::Error("read " + name + ": " + zip_file_strerror(zf));
        break;
      }
      if (n == 0) break;
      if (auto st = out.Write(std::string_view(buf, size_t(n))); !st) {
        // Named by the entry, as the other errors of the copy are.
        result = base::OSError("write", name, st.error().code());
        break;
      }
    }
    zip_fclose(zf);
    return result;
  }

 private:
  std::unique_ptr<zip_t, ZipCloser> za_;
};

}  // namespace

base::Result<std::unique_ptr<ZipReader>> ZipReader::Open(std::span<const unsigned char> data) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 tells libzip not to free the buffer. It is not copied either, which is why data must
  // outlive the reader.
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &zerr);
  if (!src) {
    std::string msg = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return base::Error("open archive: " + msg);
  }
  // On success the archive takes over the source and frees it when discarded; only after a failure
  // is it still ours to free.
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &zerr);
  if (!za) {
    std::string msg = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    zip_source_free(src);
    return base::Error("open archive: " + msg);
  }
  zip_error_fini(&zerr);
  return std::unique_ptr<ZipReader>(std::make_unique<LibzipReader>(za));
}

}  // namespace player
