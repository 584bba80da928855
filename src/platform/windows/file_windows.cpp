// Files on Windows: opened through CreateFileW so that others may read, rename and delete a file
// while it is open (as on Linux: the log moves aside while it is written, a download's part file
// is renamed into place), then held as a C runtime descriptor.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "platform/file.h"
#include "platform/file_backend.h"
#include "platform/windows/wide.h"

namespace platform {

namespace {

using windows::ErrnoOf;
using windows::Wide;

base::Error osError(std::string_view op, const std::string& path, DWORD err = GetLastError()) {
  return base::OSError(op, path, ErrnoOf(err));
}

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Renames from over to as Linux's rename does: also while others hold to open (Windows 10's POSIX
// rename semantics). Where the system refuses those, a plain replacing move, which fails while
// to is open; durable when writeThrough.
bool renameOver(const std::string& from, const std::string& to, bool writeThrough) {
  const std::wstring wfrom = Wide(from), wto = Wide(to);
  HANDLE h = CreateFileW(wfrom.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    std::vector<char> buf(sizeof(FILE_RENAME_INFO) + wto.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->FileNameLength = static_cast<DWORD>(wto.size() * sizeof(wchar_t));
    std::copy(wto.begin(), wto.end(), info->FileName);
    // FileRenameInfoEx, which the SDK headers only name for newer targets.
    constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    bool renamed = SetFileInformationByHandle(h, kRenameInfoEx, info, static_cast<DWORD>(buf.size()));
    if (renamed && writeThrough) FlushFileBuffers(h);
    DWORD err = GetLastError();
    CloseHandle(h);
    if (renamed) return true;
    SetLastError(err);
  }
  return MoveFileExW(wfrom.c_str(), wto.c_str(),
                     MOVEFILE_REPLACE_EXISTING | (writeThrough ? MOVEFILE_WRITE_THROUGH : 0));
}

// The C runtime moves at most INT_MAX bytes per call.
constexpr size_t kMaxIO = INT_MAX;

}  // namespace

base::Result<File> File::Open(const std::string& path, const OpenOptions& opts) {
  DWORD access = GENERIC_READ;
  if (opts.write) {
    // Appending without the right to write elsewhere makes Windows put every write at the end,
    // also while another process appends.
    access |= opts.append && !opts.truncate ? FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE;
  }
  DWORD disposition = OPEN_EXISTING;
  if (opts.create)
    disposition = opts.truncate ? CREATE_ALWAYS : OPEN_ALWAYS;
  else if (opts.truncate)
    disposition = TRUNCATE_EXISTING;
  DWORD flags = FILE_ATTRIBUTE_NORMAL | (opts.noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h = CreateFileW(Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return osError("open", path);
  if (opts.noFollow) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      CloseHandle(h);
      return base::OSError("open", path, ELOOP);
    }
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h),
                           _O_BINARY | (opts.write ? 0 : _O_RDONLY) | (opts.append ? _O_APPEND : 0));
  if (fd < 0) {
    CloseHandle(h);
    return base::OSError("open", path, EMFILE);
  }
  return File(fd, path);
}

base::Result<bool> File::CreateNew(const std::string& path, unsigned mode) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return false;
    return osError("open", path, err);
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return base::OSError("open", path, EMFILE);
  }
  File f(fd, path);
  if (auto st = f.SetMode(mode); !st) return st.error();
  return true;
}

File::~File() {
  if (fd_ >= 0) _close(fd_);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) _close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

base::Result<size_t> File::Read(char* buf, size_t n) {
  int r = _read(fd_, buf, static_cast<unsigned>(std::min(n, kMaxIO)));
  if (r < 0) return base::OSError("read", path_, errno);
  return static_cast<size_t>(r);
}

base::Status File::Write(std::string_view data) {
  while (!data.empty()) {
    int n = _write(fd_, data.data(), static_cast<unsigned>(std::min(data.size(), kMaxIO)));
    if (n < 0) return base::OSError("write", path_, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Result<int64_t> File::Position() const {
  int64_t at = _lseeki64(fd_, 0, SEEK_CUR);
  if (at < 0) return base::OSError("seek", path_, errno);
  return at;
}

base::Status File::Seek(int64_t offset) {
  if (_lseeki64(fd_, offset, SEEK_SET) < 0) return base::OSError("seek", path_, errno);
  return base::Ok();
}

base::Result<int64_t> File::Size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handleOf(fd_), &size)) return osError("stat", path_);
  return static_cast<int64_t>(size.QuadPart);
}

base::Status File::Resize(int64_t size) {
  if (int err = _chsize_s(fd_, size); err != 0) return base::OSError("truncate", path_, err);
  return base::Ok();
}

// Windows has no permission bits: a file's access follows its directory's ACL.
base::Status File::SetMode(unsigned) { return base::Ok(); }

base::Status File::Sync() {
  if (!FlushFileBuffers(handleOf(fd_))) return osError("flush", path_);
  return base::Ok();
}

// Windows has no call that starts the write-back of a range; the final Sync does the work.
void File::StartWriteback(int64_t, int64_t) {}

base::Status File::Close() {
  if (fd_ < 0) return base::Ok();
  if (_close(std::exchange(fd_, -1)) != 0) return base::OSError("close", path_, errno);
  return base::Ok();
}

void RemoveFile(const std::string& path) { DeleteFileW(Wide(path).c_str()); }

base::Status RenameOver(const std::string& from, const std::string& to, bool durable) {
  if (!renameOver(from, to, durable)) return osError("rename", from);
  return base::Ok();
}

base::Status KeepAs(const std::string& path, const std::string& keep) {
  DeleteFileW(Wide(keep).c_str());
  if (CreateHardLinkW(Wide(keep).c_str(), Wide(path).c_str(), nullptr)) return base::Ok();
  auto copied = CopyFile(path, keep, 0755);
  if (!copied) DeleteFileW(Wide(keep).c_str());
  return copied;
}

bool CanWriteIn(const std::string& dir) {
  std::wstring probe = Wide(dir) + L"\\.mirvane-write-probe";
  HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

base::Status ReplaceExecutable(const std::string& fresh, const std::string& exe) {
  // A running program's file cannot be replaced, but it can be renamed: it moves aside first, to a
  // name that an update's cleaning removes (".old-~": no version's safe form has a "~"). Such a
  // file cannot be deleted while it runs, and an earlier one may still run (the supervisor's
  // build), so each replacement takes a name of its own.
  const std::wstring wexe = Wide(exe);
  std::wstring aside;
  bool movedAside = false;
  for (int i = 0; i < 16 && !movedAside; ++i) {
    aside = Wide(exe + ".old-~" + std::to_string(GetCurrentProcessId()) + (i ? "-" + std::to_string(i) : ""));
    DeleteFileW(aside.c_str());
    movedAside = MoveFileExW(wexe.c_str(), aside.c_str(), 0);
    if (!movedAside && GetLastError() == ERROR_FILE_NOT_FOUND) break;
  }
  if (!MoveFileExW(Wide(fresh).c_str(), wexe.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    auto err = osError("rename", fresh);
    if (movedAside) MoveFileExW(aside.c_str(), wexe.c_str(), 0);
    return err;
  }
  // Deleted now when it is not running, else by the cleaning after the next confirmed update.
  if (movedAside) DeleteFileW(aside.c_str());
  return base::Ok();
}

base::Status MakeDir(const std::string& dir, unsigned) {
  if (!CreateDirectoryW(Wide(dir).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return osError("mkdir", dir);
  }
  return base::Ok();
}

base::Status MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return base::Error("mkdir: empty directory name");
  for (size_t pos = 1;; ++pos) {
    pos = dir.find_first_of("/\\", pos);
    std::string part = dir.substr(0, pos);
    // A drive ("C:") exists or not; it is never made.
    bool drive = part.size() == 2 && part[1] == ':';
    if (!part.empty() && !drive) {
      if (auto st = MakeDir(part, mode); !st) return st;
    }
    if (pos == std::string::npos) break;
  }
  DWORD attrs = GetFileAttributesW(Wide(dir).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return osError("mkdir", dir);
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return base::OSError("mkdir", dir, ENOTDIR);
  return base::Ok();
}

// The data directory's ACL keeps other users out on Windows; new files inherit it.
void RestrictNewFilesToOwner() {}

// NTFS journals renames itself, and MOVEFILE_WRITE_THROUGH makes one durable when asked.
void SyncParentDir(const std::string&) {}

}  // namespace platform
