#pragma once
// The content cache: media files named by the SHA-256 of their content, stored under
// <dir>/h[0..1]/h[2..3]/h. An in-memory index answers what is present; only Fetch and Remove
// change it between two rescans, and a file enters it only once it has been verified. The index is
// saved as <dir>/index, so that a start can trust it before its walk of every directory ends.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cache/digest_index.h"
#include "cache/pacer.h"

namespace client {
class Client;
}

namespace cache {

struct OpenOptions {
  // Starts from the index saved last, when there is a readable one, instead of walking the tree:
  // Scanned() stays false until a Rescan has confirmed it. A large cache's walk takes seconds.
  bool savedIndex = false;
};

class Cache {
 public:
  // Creates dir (and its parents) and reads what it holds.
  static base::Result<std::unique_ptr<Cache>> Open(const std::string& dir, OpenOptions opts = {});

  const std::string& Dir() const { return dir_; }

  // Rebuilds the index from the directory tree. A walk error stops the walk and is returned;
  // what was found until then becomes the index all the same. changed, when given, says whether
  // the index differs from the one before. Any thread.
  base::Status Rescan(bool* changed = nullptr);
  // Whether the index comes from a walk of the tree rather than from the saved one alone.
  bool Scanned() const;
  // Returns once Scanned() is true (true), or when ctx ends (false).
  bool WaitScanned(const base::Context& ctx) const;
  // Writes the index to <dir>/index if it changed since it was last saved or read.
  base::Status SaveIndex();

  // Index queries; any thread, also while a fetch or removal runs.
  bool Has(std::string_view id) const;
  int64_t Total() const;
  std::map<std::string, int64_t> Files() const;
  std::unordered_set<std::string> Available() const;
  // The digests of what is present, sorted: what a plan asks about, without a text each.
  std::vector<Digest> Digests() const;

  // Where the file of id lives (or would live). id is not checked.
  std::string Path(std::string_view id) const;

  // Drops id from the index, then deletes its file; a file already gone is success. removed, when
  // given, receives the size the index held for id, or -1 when it held none (another caller
  // removed it first), so that two collections running at once never both count one file.
  base::Status Remove(std::string_view id, int64_t* removed = nullptr);

  // Deletes the ".part" files last written more than age ago (downloads nobody resumes).
  // Errors are ignored and unreadable entries skipped; returns how many were deleted.
  int RemoveStaleParts(std::chrono::nanoseconds age);

  // Makes id present: resumes a partial download, verifies the whole file against id and only
  // then moves it into place. size <= 0: not known; maxKbps <= 0: no limit (kilobits of 1000
  // bits). The partial file survives a failed transfer for the next attempt. A second fetch of an
  // id that is being fetched waits for the first (or for its own ctx) and then takes over only if
  // the file is still missing, so one ".part" file never has two writers.
  base::Status Fetch(const base::Context& ctx, const client::Client& server, std::string_view token,
                     std::string_view id, int64_t size, int64_t maxKbps);

  // Clock and sleeper of throttled transfers (tests replace them).
  void SetPacer(Pacer p) { pacer_ = std::move(p); }

 private:
  explicit Cache(std::string dir) : dir_(std::move(dir)) {}
  bool loadIndex();
  void enter(std::string_view id, int64_t size);
  // Claims id for one fetch, waiting while another holds it; false once ctx is cancelled.
  bool claim(const base::Context& ctx, std::string_view id);
  void release(std::string_view id);
  base::Status fetchClaimed(const base::Context& ctx, const client::Client& server, std::string_view token,
                            std::string_view id, int64_t size, int64_t maxKbps);
  base::Result<std::string> download(const base::Context& ctx, const client::Client& server, std::string_view token,
                                     std::string_view id, const std::string& part, int64_t offset, int64_t maxKbps);

  const std::string dir_;
  Pacer pacer_;

  mutable std::mutex mu_;                        // map operations only, never held across I/O
  DigestIndex have_;                             // guarded by mu_
  std::set<std::string, std::less<>> fetching_;  // guarded by mu_: ids with a fetch running
  std::condition_variable fetchDone_;            // signalled under mu_ when fetching_ shrinks
  bool scanned_ = false;                         // guarded by mu_
  mutable std::condition_variable scannedCv_;    // signalled under mu_ when scanned_ is set
  bool saved_ = false;                           // guarded by mu_: have_ is what the index file holds
  std::mutex saveMu_;                            // one writer of the index file at a time
  // One removal at a time: on Windows a second delete of a file whose delete is under way fails
  // where Linux finds the file gone.
  std::mutex removeMu_;
};

// Creates the two directory levels of id below dir (0750).
base::Status MakeParents(const std::string& dir, std::string_view id);

}  // namespace cache
