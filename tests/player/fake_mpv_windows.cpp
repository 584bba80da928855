// The fake mpv on a named pipe, and the program that stands in for mpv.exe. Each connection is
// a pipe instance in overlapped mode, so that its reader and the test's writes use it at once.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "fake_mpv.h"
#include "platform/process.h"
#include "platform/windows/wide.h"

namespace testutil {

namespace {

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }
int fdOf(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

HANDLE newInstance(const std::string& name, bool first) {
  return CreateNamedPipeW(platform::windows::Wide(name).c_str(),
                          PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                          PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
}

// Waits for an overlapped operation on h, or for stop (the operation is then cancelled): whether
// it succeeded, with the bytes it moved.
bool finish(HANDLE h, OVERLAPPED& ov, HANDLE stop, DWORD& moved) {
  HANDLE events[2] = {ov.hEvent, stop};
  if (WaitForMultipleObjects(stop ? 2 : 1, events, FALSE, INFINITE) != WAIT_OBJECT_0) CancelIoEx(h, &ov);
  return GetOverlappedResult(h, &ov, &moved, TRUE);
}

}  // namespace

std::string writeFakeMpvScript(const std::string& dir) {
  auto self = platform::ExecutablePath();
  if (!self) throw std::runtime_error(self.error().Text());
  const std::string path = dir + "/mpv.exe";
  std::filesystem::copy_file(std::filesystem::path(*self).parent_path() / "fake_mpv.exe", path,
                             std::filesystem::copy_options::overwrite_existing);
  return path;
}

FakeMpv::FakeMpv(const std::string& socketPath) : path_(socketPath) {
  stopEvent_ = fdOf(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // The first instance, so that a server left over from elsewhere is no silent partner.
  HANDLE h = newInstance(path_, true);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("fake mpv: cannot listen on " + path_);
  listenFd_ = fdOf(h);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeMpv::~FakeMpv() {
  SetEvent(handleOf(stopEvent_));
  acceptor_.join();
  for (auto& t : threads_) t.join();
  for (int fd : fds_) {
    if (fd != -1) CloseHandle(handleOf(fd));
  }
  CloseHandle(handleOf(stopEvent_));
}

void FakeMpv::acceptLoop() {
  HANDLE inst = handleOf(listenFd_);
  HANDLE stop = handleOf(stopEvent_);
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool connected = ConnectNamedPipe(inst, &ov);
    DWORD err = connected ? ERROR_SUCCESS : GetLastError();
    if (err == ERROR_PIPE_CONNECTED) connected = true;
    if (err == ERROR_IO_PENDING) {
      DWORD unused = 0;
      connected = finish(inst, ov, stop, unused);
    }
    CloseHandle(ov.hEvent);
    if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) {
      CloseHandle(inst);
      return;
    }
    if (connected) {
      std::lock_guard lk(mu_);
      fds_.push_back(fdOf(inst));
      current_ = fdOf(inst);
      threads_.emplace_back([this, fd = fdOf(inst)] { serve(fd); });
      cv_.notify_all();
    } else {
      CloseHandle(inst);
    }
    inst = newInstance(path_, false);
    if (inst == INVALID_HANDLE_VALUE) return;
  }
}

void FakeMpv::serve(int fd) {
  HANDLE h = handleOf(fd);
  HANDLE read = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::string buf;
  char chunk[4096];
  for (bool open = true; open;) {
    OVERLAPPED ov{};
    ov.hEvent = read;
    DWORD n = 0;
    if (!ReadFile(h, chunk, sizeof chunk, &n, &ov) && GetLastError() != ERROR_IO_PENDING) break;
    if (!finish(h, ov, handleOf(stopEvent_), n) || n == 0) break;
    buf.append(chunk, n);
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      handle(fd, line);
      std::lock_guard lk(mu_);
      // Hung up: the instance is closed once the reader is done with it.
      if (std::find(fds_.begin(), fds_.end(), fd) == fds_.end()) open = false;
    }
  }
  CloseHandle(read);
  std::lock_guard lk(mu_);
  if (std::find(fds_.begin(), fds_.end(), fd) == fds_.end()) CloseHandle(h);
}

void FakeMpv::write(int fd, const std::string& data) {
  if (fd == -1) return;
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD n = 0;
  if (WriteFile(handleOf(fd), data.data(), DWORD(data.size()), &n, &ov) || GetLastError() == ERROR_IO_PENDING)
    finish(handleOf(fd), ov, handleOf(stopEvent_), n);
  CloseHandle(ov.hEvent);
}

// Closing the server's end, not disconnecting it, so that the player still reads what was written
// before (a disconnect drops it) and then meets the end of the pipe. The connection stays counted.
void FakeMpv::hangUp(int fd) {
  std::lock_guard lk(mu_);
  for (int& f : fds_) {
    if (f == fd) f = -1;
  }
  if (current_ == fd) current_ = -1;
}

bool killProcess(int pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid));
  if (!h) return false;
  bool ok = TerminateProcess(h, 137);
  CloseHandle(h);
  return ok;
}

bool processRunning(int pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
  if (!h) return false;
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

}  // namespace testutil
