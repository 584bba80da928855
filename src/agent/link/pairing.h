#pragma once
// Pairing: asks the server for a code, shows it (in the log and in "pairing-code.txt" exactly
// while it is pending) and polls until staff enter it, then stores the identity.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <string>

#include "agent/loop.h"
#include "base/error.h"

namespace agent {

// This PC as the pairing request describes it.
nlohmann::ordered_json DeviceInfo(const std::string& version);

struct PairingPeriods {
  base::Duration pollEvery = std::chrono::seconds(5);
};

class Pairing {
 public:
  using Periods = PairingPeriods;

  explicit Pairing(LoopDeps d, Periods p = {}) : d_(std::move(d)), p_(p) {}

  // One attempt: no error once the identity is stored; "code expired" when the server forgot
  // the code; the context's error once ctx ends.
  base::Status Run(const base::Context& ctx);

 private:
  LoopDeps d_;
  Periods p_;
};

}  // namespace agent
