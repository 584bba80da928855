#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/fs.h"
#include "platform/file.h"
#include "player/discovery.h"
#include "player/zip_reader.h"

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

}  // namespace

base::Result<bool> extractArchive(std::span<const unsigned char> data, const std::string& target) {
  if (data.empty()) return false;
  auto za = ZipReader::Open(data);
  if (!za) return za.error();

  std::error_code ec;
  fs::remove_all(target, ec);
  if (ec) return base::Error("remove " + target + ": " + ec.message());
  fs::create_directories(target, ec);
  if (ec) return base::Error("mkdir " + target + ": " + ec.message());
  const fs::path root(target);

  const size_t count = (*za)->Count();
  for (size_t i = 0; i < count; ++i) {
    auto entry = (*za)->At(i);
    if (!entry) return entry.error();
    const std::string& name = entry->name;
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
    const unsigned mode = entry->executable ? 0777 : 0666;
    auto out = platform::File::Open(dest.string(),
                                    {.write = true, .create = true, .truncate = true, .noFollow = true, .mode = mode});
    if (!out) {
      if (base::Is(out.error(), std::errc::too_many_symbolic_link_levels)) return badPath(name);
      return base::OSError("create", dest.string(), out.error().code());
    }
    base::Status copied = (*za)->CopyTo(i, *out, name);
    base::Status closed = out->Close();
    if (!copied) return copied.error();
    if (!closed) return closed.error();
  }
  return true;
}

}  // namespace player
