#include "base/fs.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace base {

std::string ErrnoText(int err) {
  std::string msg = std::strerror(err);
  // Lower only a capital that starts a word ("No such file"), not an acronym ("RFS specific error").
  bool acronym = msg.size() > 1 && std::isupper(static_cast<unsigned char>(msg[1]));
  if (!msg.empty() && !acronym) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

std::string OSError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + ErrnoText(err);
}

Status MkdirAll(const std::string& dir, unsigned mode) {
  if (dir.empty()) return Error("mkdir: empty directory name");
  for (size_t pos = 1;; ++pos) {
    pos = dir.find('/', pos);
    std::string part = dir.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return Error(OSError("mkdir", part, errno));
    }
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Error(OSError("mkdir", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Error(OSError("mkdir", dir, ENOTDIR));
  return Ok();
}

}  // namespace base
