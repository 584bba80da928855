#pragma once
// PCG with a 128-bit state and the DXSM output function: the engine's only source of randomness,
// fixed exactly so that equal inputs plan equal days on every machine.
#include <cstdint>

namespace playout {

class Pcg {
 public:
  Pcg(uint64_t hi, uint64_t lo) : state_((static_cast<unsigned __int128>(hi) << 64) | lo) {}

  uint64_t Next() {
    constexpr unsigned __int128 kMul =
        (static_cast<unsigned __int128>(0x2360ed051fc65da4ULL) << 64) | 0x4385df649fccf645ULL;
    constexpr unsigned __int128 kInc =
        (static_cast<unsigned __int128>(0x5851f42d4c957f2dULL) << 64) | 0x14057b7ef767814fULL;
    state_ = state_ * kMul + kInc;
    uint64_t hi = static_cast<uint64_t>(state_ >> 64);
    uint64_t lo = static_cast<uint64_t>(state_);
    hi ^= hi >> 32;
    hi *= 0xda942042e4dd58b5ULL;
    hi ^= hi >> 48;
    hi *= lo | 1;
    return hi;
  }

  // Uniform in [0, 1) from the low 53 bits of one draw.
  double Float() { return static_cast<double>(Next() & ((uint64_t(1) << 53) - 1)) * 0x1.0p-53; }

 private:
  unsigned __int128 state_;
};

}  // namespace playout
