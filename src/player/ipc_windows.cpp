// mpv's JSON IPC on Windows: a named pipe, opened as a file in overlapped mode so that the reader
// task and a writer use the one handle at the same time, and so that Shutdown can cancel a read
// that waits (a shutdown as sockets have does not exist for a pipe).
#include <atomic>
#include <cctype>

#include "base/crypto.h"
#include "base/fs.h"
#include "platform/windows/wide.h"
#include "player/ipc.h"

namespace player {

namespace {

using platform::windows::ErrnoOf;

// A write that the peer does not take within this time fails, as the socket's send time-out does:
// a peer that stops reading must not block a writer that holds the player's lock forever.
constexpr DWORD kWriteLimitMs = 5000;

class PipeConn final : public IpcConn {
 public:
  explicit PipeConn(HANDLE h)
      : h_(h),
        readDone_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        writeDone_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~PipeConn() override {
    CloseHandle(h_);
    CloseHandle(readDone_);
    CloseHandle(writeDone_);
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    OVERLAPPED ov{};
    ov.hEvent = readDone_;
    DWORD got = 0;
    BOOL ok = ReadFile(h_, buf, static_cast<DWORD>(std::min<size_t>(n, MAXDWORD)), &got, &ov);
    DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    if (!ok && err == ERROR_IO_PENDING) {
      // Shutdown cancels what is pending when it comes; a read started after it is cancelled here.
      if (shut_) CancelIoEx(h_, &ov);
      ok = GetOverlappedResult(h_, &ov, &got, TRUE);
      err = ok ? ERROR_SUCCESS : GetLastError();
    }
    if (ok || err == ERROR_MORE_DATA) return size_t(got);
    // The peer's end, or our own shutdown: the end of the stream, as on a socket.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_OPERATION_ABORTED || shut_)
      return size_t(0);
    return base::OSError("read", ErrnoOf(err));
  }

  base::Status WriteAll(std::string_view data) override {
    while (!data.empty()) {
      if (shut_) return base::OSError("write", EPIPE);
      OVERLAPPED ov{};
      ov.hEvent = writeDone_;
      DWORD put = 0;
      BOOL ok = WriteFile(h_, data.data(), static_cast<DWORD>(std::min<size_t>(data.size(), MAXDWORD)), &put, &ov);
      DWORD err = ok ? ERROR_SUCCESS : GetLastError();
      if (!ok && err == ERROR_IO_PENDING) {
        if (WaitForSingleObject(writeDone_, kWriteLimitMs) != WAIT_OBJECT_0) CancelIoEx(h_, &ov);
        ok = GetOverlappedResult(h_, &ov, &put, TRUE);
        err = ok ? ERROR_SUCCESS : GetLastError();
        if (!ok && err == ERROR_OPERATION_ABORTED) return base::OSError("write", shut_ ? EPIPE : ETIMEDOUT);
      }
      if (!ok) {
        bool gone = err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED;
        return base::OSError("write", gone ? EPIPE : ErrnoOf(err));
      }
      data.remove_prefix(put);
    }
    return base::Ok();
  }

  // The handle is closed only by the destructor, after the reader let go of it.
  void Shutdown() override {
    shut_ = true;
    CancelIoEx(h_, nullptr);
  }

 private:
  const HANDLE h_;
  const HANDLE readDone_;   // the reader's alone
  const HANDLE writeDone_;  // a writer's, under the player's lock
  std::atomic<bool> shut_{false};
};

}  // namespace

// "\\.\pipe\mirvane-mpv-<output id>", the ID's characters kept as the socket file's name keeps
// them. Pipe names ignore case and the replaced characters lose what they were, so an ID that is
// not lower case and safe as it stands gets its own hash after a "~", which no kept ID contains:
// two outputs never meet on one pipe.
std::string IPCPath(const std::string&, const std::string& outputID) {
  std::string id = outputID;
  bool exact = !id.empty();
  for (char& c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    bool upper = c >= 'A' && c <= 'Z';
    if (!ok) exact = false;
    if (!ok && !upper) c = '_';
  }
  if (!exact) id += "~" + base::Sha256Hex(outputID).substr(0, 16);
  return "\\\\.\\pipe\\mirvane-mpv-" + id;
}

base::Result<std::shared_ptr<IpcConn>> dialIPC(const std::string& path) {
  HANDLE h = CreateFileW(platform::windows::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::OSError("dial", path, ErrnoOf(GetLastError()));
  return std::shared_ptr<IpcConn>(std::make_shared<PipeConn>(h));
}

}  // namespace player
