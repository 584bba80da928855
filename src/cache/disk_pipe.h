#pragma once
// The disk side of a download on a second thread: each buffer is written to the file, hashed
// and handed back, while the calling thread goes on reading the network. The bytes travel in a
// few fixed buffers, so memory stays the same for any file size.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/file.h"

namespace cache {

class DiskPipe {
 public:
  // file: the file that Write appends to (its position must be at the end), null when the pipe
  // only hashes. It must outlive the pipe.
  DiskPipe(platform::File* file, size_t buffers, size_t bufferSize);
  // Waits for the thread; whatever is still queued is written and hashed first.
  ~DiskPipe();
  DiskPipe(const DiskPipe&) = delete;
  DiskPipe& operator=(const DiskPipe&) = delete;

  struct Buffer {
    size_t index;
    char* data;
    size_t size;
  };
  // A free buffer to fill; waits while all of them are in the queue. One producer thread.
  Buffer Take();
  // Queues the first n bytes of b to be hashed only (bytes already in the file).
  void Hash(const Buffer& b, size_t n) { queue(b, n, false); }
  // Queues the first n bytes of b to be appended to the file and hashed.
  void Write(const Buffer& b, size_t n) { queue(b, n, true); }
  // Returns an unused buffer.
  void Give(const Buffer& b) { queue(b, 0, false); }
  // The first write error so far, if any (the producer stops early on one).
  std::optional<base::Error> Failed();
  // Waits until everything queued is done: the first write error, else the lower-case
  // hexadecimal SHA-256 of everything queued. Call once.
  base::Result<std::string> Finish();

 private:
  struct Job {
    size_t buffer;
    size_t n;
    bool write;
  };
  void queue(const Buffer& b, size_t n, bool write);
  void Run();

  platform::File* const file_;
  std::vector<std::vector<char>> bufs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;               // guarded by mu_, in order
  std::deque<size_t> free_;            // guarded by mu_
  bool closing_ = false;               // guarded by mu_
  std::optional<base::Error> failed_;  // guarded by mu_
  std::string digest_;                 // written by the thread before it ends
  std::thread thread_;
};

}  // namespace cache
