#pragma once
// A stand-in for mpv: a script (on Windows the program fake_mpv.exe, copied as mpv.exe) that
// records its command line and pid and then sleeps, and an IPC server on the player's socket (on
// Windows its named pipe) that the test scripts line by line.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace testutil {

// Writes dir/fake-mpv (dir/mpv.exe on Windows); each start appends its arguments (one line) to
// dir/starts and its pid to dir/pids, then sleeps until killed.
std::string writeFakeMpvScript(const std::string& dir);
std::vector<std::string> readLines(const std::string& path);
// Kills the process pid outright; whether it could.
bool killProcess(int pid);
bool processRunning(int pid);

class FakeMpv {
 public:
  struct Request {
    std::string line;
    nlohmann::json json;
    int64_t id = 0;
    std::string name;  // the first command element
  };

  explicit FakeMpv(const std::string& socketPath);
  ~FakeMpv();

  // Answering every request at once with success and the data set for its command (null when
  // none) is the default; switched off, requests queue up for nextRequest.
  void SetAutoReply(bool on);
  void SetAnswer(const std::string& command, const std::string& dataJson);
  // Closes each connection right after the first auto-reply on it.
  void SetHangUpAfterReply(bool on);

  std::optional<Request> NextRequest(std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  // Sends a line (newline added) on the newest connection.
  void send(const std::string& line);
  void reply(int64_t id, const std::string& dataJson, const std::string& error = "success");
  std::vector<std::string> lines();
  int connections();
  int HangUps();

 private:
  // The system's part (fake_mpv_posix.cpp, fake_mpv_windows.cpp). A connection is its socket's
  // descriptor, or on Windows its pipe instance's handle (which fits in an int).
  void acceptLoop();
  void serve(int fd);
  void write(int fd, const std::string& data);
  void hangUp(int fd);
  void handle(int fd, const std::string& line);

  std::string path_;
  int listenFd_ = -1;
  int stopEvent_ = -1;  // Windows: set to end the accept loop and the connections' reads
  std::mutex mu_;
  std::condition_variable cv_;
  bool autoReply_ = true;
  bool hangUp_ = false;
  std::map<std::string, std::string> answers_;
  std::deque<Request> queue_;
  std::vector<std::string> lines_;
  std::vector<int> fds_;
  int current_ = -1;
  int hangUps_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace testutil
