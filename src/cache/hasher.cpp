/*
 * Passes buffer indexes between one producer and one hashing thread: Take removes an index from
 * free_, Hash queues it with its byte count, and run hashes the bytes in queue order and returns
 * the index to free_. Both sides wait on the same condition variable, each with its own predicate.
 * Finish has to be the last call, as it ends the thread.
 */
#include "cache/hasher.h"

#include "base/crypto.h"

namespace cache {

PipelinedHash::PipelinedHash(size_t buffers, size_t bufferSize) {
  bufs_.resize(buffers);
  for (size_t i = 0; i < buffers; ++i) {
    bufs_[i].resize(bufferSize);
    free_.push_back(i);
  }
  thread_ = std::thread([this] { run(); });
}

PipelinedHash::~PipelinedHash() {
  if (thread_.joinable()) (void)Finish();
}

PipelinedHash::Buffer PipelinedHash::Take() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return !free_.empty(); });
  size_t i = free_.front();
  free_.pop_front();
  return Buffer{i, bufs_[i].data(), bufs_[i].size()};
}

void PipelinedHash::Hash(const Buffer& b, size_t n) {
  {
    std::lock_guard lk(mu_);
    if (n == 0) {
      free_.push_back(b.index);
    } else {
      queued_.emplace_back(b.index, n);
    }
  }
  cv_.notify_all();
}

std::string PipelinedHash::Finish() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
  return digest_;
}

void PipelinedHash::run() {
  base::Sha256 h;
  for (;;) {
    std::pair<size_t, size_t> next;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return !queued_.empty() || closing_; });
      // closing_ alone does not end the loop; queued buffers are hashed first.
      if (queued_.empty()) break;
      next = queued_.front();
      queued_.pop_front();
    }
    h.Update(bufs_[next.first].data(), next.second);
    {
      std::lock_guard lk(mu_);
      free_.push_back(next.first);
    }
    cv_.notify_all();
  }
  digest_ = h.HexDigest();
}

}  // namespace cache
