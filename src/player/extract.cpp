#include <zip.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/fs.h"
#include "platform/file.h"
#include "player/discovery.h"

namespace player {

namespace fs = std::filesystem;

namespace {

base::Error badPath(const std::string& name) { return base::Error("bad path in bundle: " + name); }

// The entry's name as a clean relative path, split into its parts; empty when it is absolute
// (a leading slash or backslash, or a drive letter) or climbs out of the target. Archives made
// on Windows may separate with backslashes, so both count.
std::optional<std::vector<std::string>> cleanName(const std::string& name) {
  if (name.empty()) return std::vector<std::string>{};
  if (name[0] == '/' || name[0] == '\\') return std::nullopt;
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

// Creates target/parts[0..n) as directories (0755), refusing to pass through a symbolic link.
base::Status makeDirs(const fs::path& target, const std::vector<std::string>& parts, size_t n,
                      const std::string& name) {
  fs::path p = target;
  for (size_t i = 0; i < n; ++i) {
    p /= parts[i];
    std::error_code ec;
    auto type = fs::symlink_status(p, ec).type();
    if (type == fs::file_type::symlink) return badPath(name);
    if (type == fs::file_type::directory) continue;
    if (!ec && type != fs::file_type::not_found) return base::Error("mkdir " + p.string() + ": not a directory");
    if (auto st = platform::MakeDir(p.string(), 0755); !st) return st;
  }
  return base::Ok();
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

base::Status copyEntry(zip_t* za, zip_uint64_t index, platform::File& out, const std::string& name) {
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (!zf) return base::Error("open " + name + ": " + zip_strerror(za));
  char buf[64 * 1024];
  base::Status result = base::Ok();
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf, sizeof buf);
    if (n < 0) {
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

}  // namespace

base::Result<bool> extractArchive(std::span<const unsigned char> data, const std::string& target) {
  if (data.empty()) return false;
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &zerr);
  if (!src) {
    std::string msg = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return base::Error("open archive: " + msg);
  }
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(src, ZIP_RDONLY, &zerr));
  if (!za) {
    std::string msg = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    zip_source_free(src);
    return base::Error("open archive: " + msg);
  }
  zip_error_fini(&zerr);

  std::error_code ec;
  fs::remove_all(target, ec);
  if (ec) return base::Error("remove " + target + ": " + ec.message());
  fs::create_directories(target, ec);
  if (ec) return base::Error("mkdir " + target + ": " + ec.message());
  const fs::path root(target);

  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(za.get(), zip_uint64_t(i), 0);
    if (!raw) return base::Error(std::string("archive entry: ") + zip_strerror(za.get()));
    const std::string name(raw);
    auto parts = cleanName(name);
    if (!parts) return badPath(name);
    const bool isDir = !name.empty() && (name.back() == '/' || name.back() == '\\');
    if (isDir) {
      if (auto st = makeDirs(root, *parts, parts->size(), name); !st) return st.error();
      continue;
    }
    if (parts->empty()) return base::Error("create " + target + ": is a directory");
    if (auto st = makeDirs(root, *parts, parts->size() - 1, name); !st) return st.error();
    fs::path dest = root;
    for (const auto& p : *parts) dest /= p;

    // Executables made on Unix keep their execute bits: an unpacked mpv must be runnable here.
    unsigned mode = 0666;
    zip_uint8_t opsys;
    zip_uint32_t attr;
    if (zip_file_get_external_attributes(za.get(), zip_uint64_t(i), 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX &&
        ((attr >> 16) & 0111) != 0)
      mode = 0777;
    auto out = platform::File::Open(dest.string(),
                                    {.write = true, .create = true, .truncate = true, .noFollow = true, .mode = mode});
    if (!out) {
      if (base::Is(out.error(), std::errc::too_many_symbolic_link_levels)) return badPath(name);
      return base::OSError("create", dest.string(), out.error().code());
    }
    base::Status copied = copyEntry(za.get(), zip_uint64_t(i), *out, name);
    base::Status closed = out->Close();
    if (!copied) return copied.error();
    if (!closed) return closed.error();
  }
  return true;
}

}  // namespace player
