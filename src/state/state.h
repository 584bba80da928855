#pragma once
// The agent's persistent memory: "agent.db" in the data directory (key-value entries, executed
// remote commands, the play-log queue, last-use times of cached files) plus a few plain files.
//
// Thread safety: every method may be called from any thread. The one connection is guarded by
// mu_, so all statements of the process run one after another and a transaction keeps the others
// waiting until it commits or rolls back.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "state/sqlite.h"

namespace state {

inline constexpr std::string_view kDatabaseFile = "agent.db";

struct ExecutedCommand {
  bool ok = false;
  std::string result;  // "" when stored as null
};

class State {
 public:
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  const std::string& Dir() const { return dir_; }

  // The PC clock used for the `at` columns; tests replace it.
  void SetClocks(base::Clocks clocks);

  base::Status Close();

  // nullopt: the key was never set (or was deleted).
  base::Result<std::optional<std::string>> Get(std::string_view key);
  base::Status Set(std::string_view key, std::string_view value);
  // Sets key to value in one step with finding whenKey holding whenValue; otherwise nothing.
  base::Status SetIf(std::string_view key, std::string_view value, std::string_view whenKey,
                     std::string_view whenValue);
  // Sets every pair in one transaction: all of them or none.
  base::Status SetKeys(std::span<const std::pair<std::string_view, std::string_view>> pairs);
  base::Status SetKeys(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    return SetKeys(std::span<const std::pair<std::string_view, std::string_view>>(pairs.begin(), pairs.size()));
  }
  // Deletes the keys in order and stops at the first failure; later keys stay.
  template <class... Keys>
  base::Status Delete(const Keys&... keys) {
    return DeleteKeys({std::string_view(keys)...});
  }
  base::Status DeleteKeys(std::span<const std::string_view> keys);
  base::Status DeleteKeys(std::initializer_list<std::string_view> keys) {
    return DeleteKeys(std::span<const std::string_view>(keys.begin(), keys.size()));
  }
  // Deletes every key whose bytes start with prefix.
  base::Status DeletePrefix(std::string_view prefix);

  // Marks the files as referred to at t, all in one transaction.
  base::Status TouchRefs(std::span<const std::string> shas, base::Time t);
  // SHA → last reference, in the local zone. A failed query gives an empty map.
  std::map<std::string, base::Time> Refs();
  // Drops every reference whose SHA is not a key of keep; failures are ignored.
  template <class Keep>
  void ForgetRefs(const Keep& keep) {
    ForgetRefsUnless([&keep](const std::string& sha) { return keep.contains(sha); });
  }
  void ForgetRefsUnless(const std::function<bool(const std::string&)>& keep);

  // Forgets every executed command.
  base::Status ResetLocal();
  // nullopt: the command was never recorded (or has been cleaned up).
  base::Result<std::optional<ExecutedCommand>> Executed(std::string_view id);
  // Keeps the first record of an ID; then drops records older than 30 calendar days.
  base::Status RecordExecuted(std::string_view id, bool ok, std::string_view result);

  // Puts name in the data directory whole, with permission bits 0600. name must be a plain file name.
  base::Status WriteFile(std::string_view name, std::string_view data);
  // Removes name from the data directory; failures are ignored.
  void RemoveFile(std::string_view name);

  // The play-log queue: insert an event (the first of an ID wins), read the oldest bodies, delete.
  base::Status PlaylogInsert(std::string_view id, std::string_view body);
  base::Result<std::vector<std::string>> PlaylogOldest(int64_t limit);
  base::Status PlaylogDelete(std::string_view id);
  // Up to limit rows in (at, id) order that come after the row (at, id); a cursor lets a reader
  // pass rows it cannot use without reading them again.
  struct PlaylogRow {
    std::string id;
    int64_t at = 0;
    std::string body;
  };
  base::Result<std::vector<PlaylogRow>> PlaylogAfter(int64_t at, std::string_view id, int64_t limit);
  // Deletes the events in order in one transaction and stops at the first error; the deletions
  // before it stay done.
  base::Status PlaylogDeleteIDs(std::span<const std::string> ids);

  // The page cache: 512 KiB as a rule, to keep the agent's memory low; 4 MiB while a long run of
  // work (a backlog's upload) deletes rows across the tables, then small again, which frees it.
  base::Status UseLargePageCache(bool large);

 private:
  friend base::Result<std::unique_ptr<State>> OpenState(const std::string& dir);
  State(std::string dir, Db db);

  // These expect mu_ to be held.
  base::Status deleteKey(std::string_view key);
  // Runs work in one transaction, committed when it succeeds and rolled back otherwise; mu_ held.
  base::Status allOrNothing(const std::function<base::Status()>& work);
  std::map<std::string, base::Time> refs();

  const std::string dir_;
  std::mutex mu_;
  // guarded by mu_
  Db db_;
  base::Clocks clocks_;
};

// Creates dir (0700) when missing, opens or creates "agent.db" (0600) in it and makes sure the
// tables exist. A database that cannot be set up gives "state schema: <cause>".
base::Result<std::unique_ptr<State>> OpenState(const std::string& dir);

// The instant 30 calendar days before now on now's own calendar (its zone, or fixed offset).
base::Time ThirtyDaysBefore(const base::Time& now);

}  // namespace state
