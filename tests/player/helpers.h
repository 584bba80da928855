/*
 * Gives tests a real logger whose one writer appends each line to a vector under a mutex, so lines
 * may arrive from any thread while a test searches a copy of them.
 */
#pragma once
// Shared pieces of the player tests: a logger that keeps its lines, beside the common helpers.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/helpers.h"

namespace testutil {

class LogCapture {
 public:
  // The writer holds this, so the LogCapture must outlive every use of its logger, including by a
  // player's threads.
  LogCapture()
      : log_(std::make_shared<base::Logger>("test", std::vector<base::LogWriter>{[this](std::string_view line) {
                                              std::lock_guard lk(mu_);
                                              lines_.emplace_back(line);
                                              return true;
                                            }})) {}
  std::shared_ptr<base::Logger> logger() const { return log_; }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool contains(const std::string& part) const {
    for (const auto& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<base::Logger> log_;
};

}  // namespace testutil
