#include "platform/log_file.h"

#include <memory>

#include "platform/file.h"

namespace platform {

base::Result<base::LogWriter> LogFileWriter(const std::string& path) {
  auto f = File::Open(path, {.write = true, .create = true, .append = true, .mode = 0600});
  if (!f) return f.error();
  // A writer is copied around; the file goes with the last copy.
  auto file = std::make_shared<File>(std::move(*f));
  return base::LogWriter([file](std::string_view s) { return bool(file->Write(s)); });
}

}  // namespace platform
