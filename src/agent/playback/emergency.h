#pragma once
// Playing the stored emergency pool: which entries can play now and which plays next.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "agent/store.h"

namespace protocol {
struct Manifest;
}

namespace agent {

class Agent;

inline constexpr size_t kEmergencyMax = 200;
// The playable entries of a manifest: its emergency items, or its music when it has none.
std::vector<EmergencyEntry> emergencyEntries(const protocol::Manifest& m);

// The stored entries whose file is in the cache, in stored order; empty when the pool cannot be
// read.
std::vector<EmergencyEntry> emergencyCached(Agent& a);
// The entry to play after an item with ID previous: uniformly among the entries of another item
// when there are any, else among all. pool must not be empty; draw gives a number in [0, n).
const EmergencyEntry& pickEmergency(const std::vector<EmergencyEntry>& pool, const std::string& previous,
                                    const std::function<size_t(size_t n)>& draw);

}  // namespace agent
