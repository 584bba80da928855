/*
 * Buffer indexes circulate under one mutex and one condition variable: Take hands the producer a
 * free index, queue turns it into a job, and the worker in Run writes and hashes the bytes and
 * puts the index back. Buffer contents are touched without the lock, which holds as long as the
 * producer leaves a buffer alone once it has queued it. Finish sets closing_, joins the worker and
 * reads its result.
 */
#include "cache/disk_pipe.h"

#include <string_view>

#include "base/crypto.h"

namespace cache {

namespace {

// How much written data may pile up before its write-back is started.
constexpr int64_t kWritebackStep = 8 << 20;

}  // namespace

DiskPipe::DiskPipe(platform::File* file, size_t buffers, size_t bufferSize) : file_(file) {
  bufs_.resize(buffers);
  for (size_t i = 0; i < buffers; ++i) {
    bufs_[i].resize(bufferSize);
    free_.push_back(i);
  }
  thread_ = std::thread([this] { Run(); });
}

DiskPipe::~DiskPipe() {
  if (thread_.joinable()) (void)Finish();
}

DiskPipe::Buffer DiskPipe::Take() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return !free_.empty(); });
  size_t i = free_.front();
  free_.pop_front();
  return Buffer{i, bufs_[i].data(), bufs_[i].size()};
}

void DiskPipe::queue(const Buffer& b, size_t n, bool write) {
  {
    std::lock_guard lk(mu_);
    if (n == 0) {
      free_.push_back(b.index);
    } else {
      jobs_.push_back(Job{b.index, n, write});
    }
  }
  cv_.notify_all();
}

std::optional<base::Error> DiskPipe::Failed() {
  std::lock_guard lk(mu_);
  return failed_;
}

base::Result<std::string> DiskPipe::Finish() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
  // No lock is needed after the join: the thread that wrote failed_ and digest_ has ended.
  if (failed_) return *failed_;
  return digest_;
}

void DiskPipe::Run() {
  base::Sha256 h;
  // Where appending starts is known only once the producer has read what the file held.
  int64_t pos = -1, flushedTo = 0;
  bool ok = true;
  for (;;) {
    Job job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return !jobs_.empty() || closing_; });
      if (jobs_.empty()) break;
      job = jobs_.front();
      jobs_.pop_front();
    }
    const char* p = bufs_[job.buffer].data();
    // After a failed write the remaining jobs are still hashed and their buffers freed, or a
    // producer waiting in Take would never wake.
    if (job.write && ok) {
      if (pos < 0) pos = flushedTo = file_->Position().value_or(0);
      if (auto st = file_->Write(std::string_view(p, job.n)); !st) {
        std::lock_guard lk(mu_);
        failed_ = st.error();
        ok = false;
      }
      pos += static_cast<int64_t>(job.n);
      // With full buffers of 256 KiB this starts a write-back at every 32nd write (32 * 256 KiB =
      // 8 MiB).
      if (pos - flushedTo >= kWritebackStep) {
        file_->StartWriteback(flushedTo, pos - flushedTo);
        flushedTo = pos;
      }
    }
    h.Update(p, job.n);
    {
      std::lock_guard lk(mu_);
      free_.push_back(job.buffer);
    }
    cv_.notify_all();
  }
  digest_ = h.HexDigest();
}

}  // namespace cache
