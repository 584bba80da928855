#pragma once
// The stored manifest, decoded once per stored text and shared read-only between threads. Every
// reader (the broadcaster, the download and update loops, the control API, the commands) gets the
// same immutable manifest until the stored text changes; a new one then replaces it for new
// readers while the old one lives on with the readers still holding it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"

namespace protocol {
struct Manifest;
}
namespace state {
class State;
}

namespace agent {

class ManifestStore {
 public:
  struct Snapshot {
    std::shared_ptr<const protocol::Manifest> manifest;  // null: none stored, or the stored text does not decode
    uint64_t version = 0;                                 // changes whenever the stored text does
  };

  explicit ManifestStore(state::State* st) : state_(st) {}

  // Any thread. The current manifest. The first call after a start decodes the stored text; the
  // others return what is held.
  Snapshot Current();
  // Manifest loop. Stores a fetched manifest's text and entity tag and makes m, decoded from that
  // text, the current one. On an error the stored text is unchanged, or changed without its tag,
  // so the next fetch takes the whole manifest again.
  base::Status Store(std::string_view text, std::string_view etag, protocol::Manifest m);
  // Any thread. The stored manifest was deleted: the next Current reads the store again.
  void Forget();
  // How many times a stored text was decoded.
  uint64_t Decodes() const { return decodes_.load(); }

 private:
  state::State* const state_;
  std::atomic<uint64_t> decodes_{0};
  std::mutex mu_;
  // guarded by mu_
  Snapshot current_;
  bool loaded_ = false;
};

}  // namespace agent
