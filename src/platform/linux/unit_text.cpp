#include "platform/linux/unit_text.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "base/fs.h"

namespace platform::unit {

std::string execArg(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string pathArg(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      // Outside quotes a blank would end the word and a quote would open a quoted part.
      case ' ': out += "\\x20"; break;
      case '"': out += "\\x22"; break;
      case '\'': out += "\\x27"; break;
      case '\t': out += "\\x09"; break;
      case '\n': out += "\\x0a"; break;
      case '\\': out += "\\\\"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out;
}

std::string specifierArg(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

base::Status writeReplacing(const std::string& path, const std::string& text, unsigned mode) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc | std::ios::binary);
    f << text;
    f.close();
    if (!f) {
      int err = errno;
      std::remove(tmp.c_str());
      return base::Error(base::OSError("write", path, err));
    }
  }
  ::chmod(tmp.c_str(), mode);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    std::remove(tmp.c_str());
    return base::Error(base::OSError("write", path, err));
  }
  return base::Ok();
}

}  // namespace platform::unit
