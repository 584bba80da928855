#pragma once
// SHA-256 of a stream computed on a second thread, so that hashing a large download overlaps its
// network and disk work instead of adding to them. The bytes travel in a few fixed buffers that
// the producer fills and the hashing thread hands back: memory stays the same for any size.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cache {

class PipelinedHash {
 public:
  PipelinedHash(size_t buffers, size_t bufferSize);
  // Waits for the hashing thread; the digest of an unfinished stream is lost.
  ~PipelinedHash();
  PipelinedHash(const PipelinedHash&) = delete;
  PipelinedHash& operator=(const PipelinedHash&) = delete;

  struct Buffer {
    size_t index;
    char* data;
    size_t size;
  };
  // A free buffer to fill; waits while all of them are queued for hashing. Producer thread only.
  Buffer Take();
  // Queues the first n bytes of b for hashing (n may be 0: the buffer just goes back).
  void Hash(const Buffer& b, size_t n);
  // Returns an unused buffer.
  void Give(const Buffer& b) { Hash(b, 0); }
  // Lower-case hexadecimal digest of everything queued; call once.
  std::string Finish();

 private:
  void run();

  std::vector<std::vector<char>> bufs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<size_t, size_t>> queued_;  // guarded by mu_: (buffer, bytes) in order
  std::deque<size_t> free_;                       // guarded by mu_
  bool closing_ = false;                          // guarded by mu_
  std::string digest_;                            // written by the thread before it ends
  std::thread thread_;
};

}  // namespace cache
