#pragma once
// Helpers every module's tests share: a temporary directory that goes away with its owner, and
// waiting for a condition with a deadline instead of sleeping a fixed time.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace testutil {

// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "mirvane") {
#ifdef _WIN32
    // Windows has no mkdtemp: random names until one is new.
    std::random_device rd;
    for (int tries = 0; path_.empty(); ++tries) {
      auto p = std::filesystem::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(rd()));
      if (std::filesystem::create_directory(p)) path_ = p.generic_string();
      if (tries > 100) throw std::runtime_error("no fresh directory under " + p.parent_path().string());
    }
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl + " failed");
    path_ = tmpl;
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The whole content of a file; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Polls cond every few milliseconds until it holds or limit has passed; the limit only guards
// against a hang, so it is generous.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Sends this process's standard error to a file while it lives, as a terminal would show it:
// what a run writes there can then be read back with Text().
class StderrToFile {
 public:
  explicit StderrToFile(std::string path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    opened_ = fd >= 0;
    if (opened_) {
      ::dup2(fd, 2);
      ::close(fd);
    }
  }
  ~StderrToFile() { restore(); }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  // Puts standard error back and returns what was written meanwhile.
  std::string Text() {
    restore();
    if (!opened_) return "cannot capture standard error in " + path_;  // never passes as empty
    std::ifstream f(path_);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
  bool opened_ = false;
};

}  // namespace testutil
