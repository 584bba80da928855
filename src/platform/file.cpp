/*
 * Replaces files whole and copies them. A ReplacingFile writes to a temporary file beside the
 * target, and Commit syncs it if asked, closes it and renames it over the target, so a failure
 * before the rename leaves the old content in place. CopyFile has no such step and writes straight
 * into its destination.
 */
#include "platform/file.h"

#include <utility>

#include "platform/file_backend.h"

namespace platform {

base::Result<ReplacingFile> ReplacingFile::Create(const std::string& path, const ReplaceOptions& opts) {
  auto f = File::Open(path + opts.tempSuffix,
                      {.write = true, .create = true, .truncate = true, .noFollow = opts.noFollow, .mode = opts.mode});
  if (!f) return f.error();
  ReplacingFile out(std::move(*f), path, opts);
  // Before any byte is written: the content may be a secret, and an older temporary file may
  // have had wider bits.
  if (opts.exactMode) {
    // On failure the destructor of out closes and removes the temporary file.
    if (auto st = out.file_.SetMode(opts.mode); !st) return st.error();
  }
  return out;
}

ReplacingFile::~ReplacingFile() {
  if (file_.IsOpen()) discard();
}

void ReplacingFile::discard() {
  (void)file_.Close();
  RemoveFile(file_.Path());
}

base::Status ReplacingFile::Commit() {
  base::Status st = opts_.sync ? file_.Sync() : base::Ok();
  if (!st) {
    discard();
    return st;
  }
  const std::string tmp = file_.Path();
  // Closing can be the first to report a failed write, so its error also stops the rename.
  if (st = file_.Close(); !st) {
    RemoveFile(tmp);
    return st;
  }
  if (st = RenameOver(tmp, path_, opts_.syncDir); !st) RemoveFile(tmp);
  return st;
}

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
  // Both run even after a failed copy; the error returned is the first of copy, sync and close.
  base::Status synced = out->Sync(), closed = out->Close();
  if (!result) return result;
  return synced ? closed : synced;
}

}  // namespace platform
