#include "base/fs.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace base {

namespace {

std::string lowered(std::string msg) {
  // Lower only a capital that starts a word ("No such file"), not an acronym ("RFS specific error").
  bool acronym = msg.size() > 1 && std::isupper(static_cast<unsigned char>(msg[1]));
  if (!msg.empty() && !acronym) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

}  // namespace

std::string ErrnoText(int err) { return lowered(std::strerror(err)); }

Error OSError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + ErrnoText(err), std::error_code(err, std::generic_category()));
}

Error OSError(std::string_view op, int err) {
  return Error(std::string(op) + ": " + ErrnoText(err), std::error_code(err, std::generic_category()));
}

Error OSError(std::string_view op, const std::string& path, const std::error_code& err) {
  return Error(std::string(op) + " " + path + ": " + lowered(err.message()), err);
}

Result<std::string> ReadFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return OSError("open", path, errno);
  std::string s;
  // Read whole into a string of the file's size: the index of a large cache is megabytes, and
  // growing the string page by page cost as much as the read.
  std::error_code ec;
  if (const auto size = std::filesystem::file_size(path, ec); !ec && size > 0) {
    s.resize(static_cast<size_t>(size));
    s.resize(std::fread(s.data(), 1, s.size(), f.get()));
  }
  char buf[1 << 16];
  while (size_t n = std::fread(buf, 1, sizeof buf, f.get())) s.append(buf, n);
  // A directory opens but fails on reading; so does a file on a failing disk.
  if (std::ferror(f.get())) return OSError("read", path, errno);
  return s;
}

}  // namespace base
