#pragma once
// Play events: made when a play is attempted, stored at once in the playlog table, and uploaded
// to the server in batches until the server has answered for each one.
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "playout/records.h"
#include "protocol/types.h"

namespace state {
class State;
}

namespace agent {

class Agent;

inline constexpr int64_t kPlaylogBatch = 200;

// The event of a play of slot on out attempted at now; "played_ms" and "result" are left to record.
protocol::PlayEvent event(Agent& a, const base::Time& now, const playout::Output& out, const playout::Slot& slot);
// Whole milliseconds from startedAt to end, not below 0 and not above capMS.
int64_t playedMS(const base::Time& startedAt, const base::Time& end, int64_t capMS);
// Stores an event; an event whose ID is stored already leaves the stored row as it is.
base::Status recordPlay(state::State& st, const protocol::PlayEvent& ev);
// Stores the plays as they end. An event that cannot be stored (a full disk, a locked database)
// is kept in memory and stored before the next one, or at the upload loop's next turn, so a
// passing fault loses no play. Any thread.
class PlayLog {
 public:
  // At most this many events wait in memory; past it the oldest are dropped, and said so.
  static constexpr size_t kMaxKept = 20000;

  PlayLog(state::State* st, std::shared_ptr<base::Logger> log) : st_(st), log_(std::move(log)) {}

  // Stores the kept events, then ev; keeps what fails. Logs once when events start to be kept
  // and once when they are stored again.
  void Record(const protocol::PlayEvent& ev);
  // Stores the kept events; the first error leaves the rest kept.
  base::Status Flush();
  size_t Kept();

 private:
  base::Status flushLocked();  // needs mu_

  state::State* st_;
  std::shared_ptr<base::Logger> log_;
  std::mutex mu_;
  std::deque<protocol::PlayEvent> kept_;  // guarded by mu_
  size_t dropped_ = 0;                    // guarded by mu_
};

// Up to limit stored events, oldest first (ties by ID). Rows whose body does not decode stay in
// the table and are passed over, so they never hide the events stored after them.
base::Result<std::vector<protocol::PlayEvent>> pendingPlays(state::State& st, int64_t limit);
// Where a read of the queue stopped: the next read starts after it.
struct PlaysCursor {
  int64_t at = std::numeric_limits<int64_t>::min();
  std::string id;
};
// The same, after the cursor, which it moves past every row it read.
base::Result<std::vector<protocol::PlayEvent>> pendingPlays(state::State& st, int64_t limit, PlaysCursor& after);
// Deletes the events in order; stops at the first error.
base::Status forgetPlays(state::State& st, const std::vector<std::string>& ids);
// Uploads the stored events while paired: a batch every period, full batches one after another
// (events a full batch's answer left out wait for the next period).
// A poke on wake (may be null) ends a wait early; its Waiting tells a test that the loop is idle.
// Returns unauthorized when the token is refused, a deletion error, or the cancellation's error.
base::Status uploadLoop(Agent& a, const base::Context& ctx, base::Duration period, base::WakeQueue* wake = nullptr);

}  // namespace agent
