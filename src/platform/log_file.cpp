#include "platform/log_file.h"

#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/file.h"

namespace platform {

namespace {

struct Sink {
  std::string path;
  int64_t maxBytes;
  std::mutex mu;
  File file;         // guarded by mu
  int64_t size = 0;  // guarded by mu

  bool write(std::string_view s) {
    std::lock_guard lk(mu);
    if (maxBytes > 0 && size > 0 && size + static_cast<int64_t>(s.size()) > maxBytes) moveAside();
    if (!file.Write(s)) return false;
    size += static_cast<int64_t>(s.size());
    return true;
  }

  // Keeps writing to the old file when the move or the new open fails: a log line is worth more
  // than the bound.
  void moveAside() {
    std::error_code ec;
    std::filesystem::rename(path, OlderLogFile(path), ec);
    if (ec) return;
    auto fresh = File::Open(path, {.write = true, .create = true, .append = true, .mode = 0600});
    if (!fresh) return;
    file = std::move(*fresh);
    size = 0;
  }
};

}  // namespace

base::Result<base::LogWriter> LogFileWriter(const std::string& path, int64_t maxBytes) {
  auto f = File::Open(path, {.write = true, .create = true, .append = true, .mode = 0600});
  if (!f) return f.error();
  // A writer is copied around; the file goes with the last copy.
  auto sink = std::make_shared<Sink>();
  sink->path = path;
  sink->maxBytes = maxBytes;
  sink->size = f->Size().value_or(0);
  sink->file = std::move(*f);
  return base::LogWriter([sink](std::string_view s) { return sink->write(s); });
}

}  // namespace platform
