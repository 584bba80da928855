#pragma once
// The tray's round icon and its own log file.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "tray/tray_core.h"

namespace platform {
class File;
}

namespace tray {

inline constexpr int kIconSize = 32;
// The icon's 32 × 32 RGBA pixels, row by row: a disc in the colour, a white ring, a white note.
std::vector<uint8_t> trayIconPixels(Colour c);
// The pixels as PNG (what the indicator reads from a file).
base::Result<std::string> trayIconPNG(Colour c);
// RGBA pixels, row by row, as an 8-bit RGBA PNG.
base::Result<std::string> EncodePNG(const std::vector<uint8_t>& rgba, int width, int height);
// The PNG wrapped in a one-image ICO file.
base::Result<std::string> trayIcon(Colour c);

// The tray's own log, "mirvane-tray.log" in dir: opened for appending (0600), emptied first when
// over 1 MiB; lines go to standard error when it cannot be opened.
class TrayLog {
 public:
  explicit TrayLog(const std::string& dir);
  ~TrayLog();
  TrayLog(const TrayLog&) = delete;
  TrayLog& operator=(const TrayLog&) = delete;
  // Writes "YYYY/MM/DD hh:mm:ss.uuuuuu " (local time) and the line.
  void line(const std::string& text);
  const std::string& path() const { return path_; }
  // False when the lines go to standard error.
  bool ToFile() const { return f_ != nullptr; }

 private:
  std::string path_;
  std::unique_ptr<platform::File> f_;
};
// The local date and time a log line begins with, a space included.
std::string trayLogPrefix(const base::Time& t, const date::time_zone* zone = nullptr);

}  // namespace tray
