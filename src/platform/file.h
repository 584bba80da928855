#pragma once
// Open files and whole-file replacement. Errors read "<op> <path>: <reason>" with the path the
// file was opened under, so callers add only their own context.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

struct OpenOptions {
  bool write = false;  // read only when unset
  bool create = false;
  bool truncate = false;
  // Every Write goes to the end of the file, also when another process appends to it meanwhile.
  bool append = false;
  // A symbolic link at the path is an error rather than followed, so a link planted in a shared
  // directory cannot redirect the write.
  bool noFollow = false;
  unsigned mode = 0644;  // a new file's bits, less the umask
};

// An open file, closed when the handle goes. Not shared between threads without a lock of the
// caller's, apart from Write by a single writer thread while another only holds it.
class File {
 public:
  File() = default;
  static base::Result<File> Open(const std::string& path, const OpenOptions& opts);
  // Creates path with exactly mode (whatever the umask); false when it already exists, which is
  // then left as it is.
  static base::Result<bool> CreateNew(const std::string& path, unsigned mode);
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }
  // Up to n bytes; 0 at the end of the file.
  base::Result<size_t> Read(char* buf, size_t n);
  // All of data, at the current position.
  base::Status Write(std::string_view data);
  // The current position, where the next Read or Write starts, and moving it.
  base::Result<int64_t> Position() const;
  base::Status Seek(int64_t offset);
  base::Result<int64_t> Size() const;
  // Cuts the file to size bytes (or extends it with zeros).
  base::Status Resize(int64_t size);
  // Sets the permission bits exactly, whatever the umask was at creation.
  base::Status SetMode(unsigned mode);
  // Returns once the data is on the disk ("flush <path>").
  base::Status Sync();
  // Asks the system to start writing [offset, offset+length) to disk and returns at once; a hint
  // that does nothing where the system has no such call.
  void StartWriteback(int64_t offset, int64_t length);
  // Closes now, with the error of the close; a handle that is not open closes without one.
  base::Status Close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

struct ReplaceOptions {
  unsigned mode = 0644;
  // The bits are exactly mode, set before the first byte is written; otherwise the umask narrows
  // them as for any new file.
  bool exactMode = true;
  bool noFollow = false;
  // Makes the data durable before it takes the path, so a crash never leaves an empty file there.
  bool sync = false;
  // Makes the rename itself durable by flushing the directory; failures only cost durability.
  bool syncDir = false;
  std::string tempSuffix = ".tmp";
};

// A file written beside its path (path + tempSuffix) and put in its place whole by Commit, so a
// reader sees the old content or the new, never a part. Dropped uncommitted, it removes the
// temporary file. Errors name the temporary file.
class ReplacingFile {
 public:
  static base::Result<ReplacingFile> Create(const std::string& path, const ReplaceOptions& opts = {});
  ~ReplacingFile();
  ReplacingFile(ReplacingFile&&) noexcept = default;
  ReplacingFile& operator=(ReplacingFile&&) noexcept = default;

  const std::string& TempPath() const { return file_.Path(); }
  base::Status Write(std::string_view data) { return file_.Write(data); }
  // Syncs when asked, closes and renames over the path; on failure the temporary file is gone.
  base::Status Commit();

 private:
  ReplacingFile(File file, std::string path, ReplaceOptions opts)
      : file_(std::move(file)), path_(std::move(path)), opts_(std::move(opts)) {}
  void discard();
  File file_;
  std::string path_;
  ReplaceOptions opts_;
};

// The whole of data as the file at path, through a ReplacingFile.
base::Status WriteFileAtomic(const std::string& path, std::string_view data, const ReplaceOptions& opts = {});

// Copies src's bytes into dst (created or truncated; a new file gets mode less the umask) and syncs them, so the copy
// can take another file's place right away.
base::Status CopyFile(const std::string& src, const std::string& dst, unsigned mode);

// Gives the file at path the second name keep, replacing whatever was there: a hard link, or a
// copy (mode 0755) where the file system has none. On failure nothing is left at keep.
base::Status KeepAs(const std::string& path, const std::string& keep);

// Puts the executable fresh in exe's place, also while exe runs. Linux does it in one step, so
// there is never a moment without a runnable file at exe; Windows cannot replace a running
// program's file and renames it aside first (to exe.old-~<pid>, deleted when it no longer runs),
// so for the instant between two renames nothing is at exe. On failure both files stay as they were.
base::Status ReplaceExecutable(const std::string& fresh, const std::string& exe);
// True when this process may put files into dir (and so replace the executables there).
bool CanWriteIn(const std::string& dir);

// Creates the directory dir (its parent must exist) with mode less the umask. Something already
// at dir is no error, whatever it is.
base::Status MakeDir(const std::string& dir, unsigned mode);

// mkdir -p: every component that is created gets mode (less the umask, as any new directory); an
// error unless dir is a directory at the end.
base::Status MakeDirs(const std::string& dir, unsigned mode);

// From now on the files and directories this process and its children create are its user's
// alone, whatever mode the creator asks for (umask 077).
void RestrictNewFilesToOwner();

// Flushes the directory that holds path, so that a rename or link in it survives a power cut.
// Best effort: failures only cost durability.
void SyncParentDir(const std::string& path);

}  // namespace platform
