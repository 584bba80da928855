#pragma once
// The command channel: one WebSocket connection at a time to the server while paired, with its
// hello, heartbeats, manifest notices and remote commands, and the back-off between connections.
#include <chrono>
#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace agent {

class Agent;

// Every delay and limit of the channel in one place; tests shorten them.
struct ChannelPeriods {
  base::Duration heartbeat = std::chrono::seconds(30);
  base::Duration manifestDelay = std::chrono::seconds(3);  // notices wait a random time below this
  base::Duration handshakeLimit = std::chrono::seconds(20);
  base::Duration writeLimit = std::chrono::seconds(10);
  base::Duration firstCap = std::chrono::seconds(1);
  base::Duration maxCap = std::chrono::seconds(60);
  base::Duration longConnection = std::chrono::seconds(60);  // lasting longer resets the back-off
  size_t maxMessage = size_t{1} << 20;
};

// The back-off between connections: waits are drawn below the current cap, which doubles after
// each quick failure up to the maximum and falls back after a long connection.
class Backoff {
 public:
  explicit Backoff(const ChannelPeriods& p) : p_(p), cap_(p.firstCap) {}
  // The bound of the next wait for a connection that lasted `lasted`; moves the cap on.
  base::Duration next(base::Duration lasted);

 private:
  ChannelPeriods p_;
  base::Duration cap_;
};

// Sets the channelLoop activity of a.
void UseChannel(Agent& a, ChannelPeriods p = {});

// Connections one after another until ctx ends (its error) or the token is refused
// (unauthorized).
base::Status channelLoop(Agent& a, const base::Context& ctx, const ChannelPeriods& p = {});
// One connection's life; returns why it ended.
base::Status session(Agent& a, const base::Context& ctx, const std::string& url, const ChannelPeriods& p = {});

}  // namespace agent
