#pragma once
// Playing the stored emergency pool: which entries can play now and which plays next.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "agent/store.h"

namespace agent {

class Agent;

// The stored entries whose file is in the cache, in stored order; empty when the pool cannot be
// read.
std::vector<EmergencyEntry> emergencyCached(Agent& a);
// The entry to play after an item with ID previous: uniformly among the entries of another item
// when there are any, else among all. pool must not be empty; draw gives a number in [0, n).
const EmergencyEntry& pickEmergency(const std::vector<EmergencyEntry>& pool, const std::string& previous,
                                    const std::function<size_t(size_t n)>& draw);

}  // namespace agent
