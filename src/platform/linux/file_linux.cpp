/*
 * Implements file handles over POSIX descriptors, and the operations on paths that replace, link
 * and create files and directories. A handle owns its descriptor, -1 meaning none, and a move
 * leaves -1 behind so that one handle closes it. Failed system calls become errors built from
 * errno, named after the path the handle was opened under. A durable replacement renames first and
 * then flushes the directory.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/fs.h"
#include "platform/file.h"
#include "platform/file_backend.h"

namespace platform {

namespace {

// The default err is read from errno at the call, so call this straight after the failing system
// call. Pass err where no call has set errno, as MakeDirs does with ENOTDIR.
base::Error osError(std::string_view op, const std::string& path, int err = errno) {
  return base::OSError(op, path, err);
}

}  // namespace

base::Result<File> File::Open(const std::string& path, const OpenOptions& opts) {
  int flags = (opts.write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  if (opts.create) flags |= O_CREAT;
  if (opts.truncate) flags |= O_TRUNC;
  if (opts.append) flags |= O_APPEND;
  if (opts.noFollow) flags |= O_NOFOLLOW;
  // The mode counts only when O_CREAT makes a new file; an existing one keeps its bits.
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(opts.mode));
  if (fd < 0) return osError("open", path);
  return File(fd, path);
}

base::Result<bool> File::CreateNew(const std::string& path, unsigned mode) {
  // O_EXCL makes the test and the creation one step: of two processes racing for the path, one
  // gets true.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return osError("open", path);
  }
  File f(fd, path);
  // The umask has already narrowed the bits: 0644 under umask 077 starts as 0600, and this sets
  // 0644.
  if (auto st = f.SetMode(mode); !st) return st.error();
  return true;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

base::Result<size_t> File::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return osError("read", path_);
  }
}

base::Status File::Write(std::string_view data) {
  // A write may take only part: of 10 bytes it may accept 4, and the next round sends the other 6.
  // After an error, the part already accepted stays in the file.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osError("write", path_);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Result<int64_t> File::Position() const {
  off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return osError("seek", path_);
  return static_cast<int64_t>(at);
}

base::Status File::Seek(int64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return osError("seek", path_);
  return base::Ok();
}

base::Result<int64_t> File::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return osError("stat", path_);
  return static_cast<int64_t>(st.st_size);
}

base::Status File::Resize(int64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return osError("truncate", path_);
  return base::Ok();
}

base::Status File::SetMode(unsigned mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return osError("chmod", path_);
  return base::Ok();
}

base::Status File::Sync() {
  if (::fsync(fd_) != 0) return osError("flush", path_);
  return base::Ok();
}

void File::StartWriteback(int64_t offset, int64_t length) {
  // Failure only means the final fsync does the work.
  (void)::sync_file_range(fd_, offset, length, SYNC_FILE_RANGE_WRITE);
}

base::Status File::Close() {
  if (fd_ < 0) return base::Ok();
  // The handle gives up the number before the result is known. Linux frees it even when close
  // fails, and a second close could hit a file opened since.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return osError("close", path_);
  return base::Ok();
}

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

base::Status RenameOver(const std::string& from, const std::string& to, bool durable) {
  if (::rename(from.c_str(), to.c_str()) != 0) return osError("rename", from);
  if (durable) SyncParentDir(to);
  return base::Ok();
}

// The old keep must go first, because link refuses a name that exists.
base::Status KeepAs(const std::string& path, const std::string& keep) {
  ::unlink(keep.c_str());
  if (::link(path.c_str(), keep.c_str()) == 0) return base::Ok();
  auto copied = CopyFile(path, keep, 0755);
  if (!copied) ::unlink(keep.c_str());
  return copied;
}

bool CanWriteIn(const std::string& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

base::Status ReplaceExecutable(const std::string& fresh, const std::string& exe) {
  // A running program's file may be renamed over: the process keeps its own inode.
  if (::rename(fresh.c_str(), exe.c_str()) != 0) return osError("rename", fresh);
  return base::Ok();
}

base::Status MakeDir(const std::string& dir, unsigned mode) {
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return osError("mkdir", dir);
  return base::Ok();
}

base::Status MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return base::Error("mkdir: empty directory name");
  // Starting at 1 steps over a leading slash: "/a/b" tries "/a", then "/a/b". Parents thus come
  // before their children, and the last round, with pos at npos, takes the whole name.
  for (size_t pos = 1;; ++pos) {
    pos = dir.find('/', pos);
    std::string part = dir.substr(0, pos);
    if (!part.empty()) {
      if (auto st = MakeDir(part, mode); !st) return st;
    }
    if (pos == std::string::npos) break;
  }
  // MakeDir accepts whatever already exists, so only this check tells a directory from a file at
  // the end of the path.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return osError("mkdir", dir);
  if (!S_ISDIR(st.st_mode)) return osError("mkdir", dir, ENOTDIR);
  return base::Ok();
}

void RestrictNewFilesToOwner() { ::umask(077); }

void SyncParentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return;
  // For "/var/x" this opens "/var", and for "/x" the root, where the cut would leave an empty
  // name.
  int fd = ::open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace platform
