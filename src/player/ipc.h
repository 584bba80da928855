#pragma once
// The byte stream to one mpv process's JSON IPC server: a local socket file on this system.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace player {

// One open connection. Read (one reader task) and WriteAll (under the player's lock) may run at
// the same time; Shutdown may be called from any thread and ends a blocked Read.
class IpcConn {
 public:
  virtual ~IpcConn() = default;
  // Reads up to n bytes; 0 at the end of the stream, an error when the connection broke.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual base::Status WriteAll(std::string_view data) = 0;
  virtual void Shutdown() = 0;
};

// The IPC path of an output: "mpv-<output id>.sock" in the data directory. Characters of the ID
// that could leave the directory or break the name become "_".
std::string IPCPath(const std::string& dataDir, const std::string& outputID);

// Connects to an IPC server that is already listening at path.
base::Result<std::shared_ptr<IpcConn>> dialIPC(const std::string& path);

}  // namespace player
