#include "platform/file.h"

namespace platform {

base::Status WriteFileAtomic(const std::string& path, std::string_view data, const ReplaceOptions& opts) {
  auto f = ReplacingFile::Create(path, opts);
  if (!f) return f.error();
  if (auto st = f->Write(data); !st) return st;
  return f->Commit();
}

base::Status CopyFile(const std::string& src, const std::string& dst, unsigned mode) {
  auto in = File::Open(src, {});
  if (!in) return in.error();
  auto out = File::Open(dst, {.write = true, .create = true, .truncate = true, .mode = mode});
  if (!out) return out.error();
  base::Status result = base::Ok();
  char buf[1 << 16];
  while (result) {
    auto n = in->Read(buf, sizeof buf);
    if (!n) result = n.error();
    if (!n || *n == 0) break;
    result = out->Write(std::string_view(buf, *n));
  }
  base::Status synced = out->Sync(), closed = out->Close();
  if (!result) return result;
  return synced ? closed : synced;
}

}  // namespace platform
