#pragma once
// The stored manifest, decoded once per stored text and shared read-only between threads. Every
// reader (the broadcaster, the download and update loops, the control API, the commands) gets the
// same immutable manifest until the stored text changes; a new one then replaces it for new
// readers while the old one lives on with the readers still holding it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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
    uint64_t version = 0;                                // changes whenever the stored text does
  };

  // stamp names this build in the decoded manifest it stores beside the text (a build reads only
  // its own).
  ManifestStore(state::State* st, std::string stamp) : state_(st), stamp_(std::move(stamp)) {}

  // Any thread. The current manifest. The first call after a start reads the stored decoded
  // manifest, or decodes the stored text (and then stores it decoded); the others return what is
  // held.
  Snapshot Current();
  // Manifest loop. Decodes a fetched manifest and, when it decodes, stores its text (with the
  // decoded form) and entity tag and makes it the current one. A text that does not decode leaves
  // everything as it was. On a store error the stored text is unchanged, or changed without its
  // tag, so the next fetch takes the whole manifest again.
  base::Result<std::shared_ptr<const protocol::Manifest>> Store(std::string_view text, std::string_view etag);
  // Any thread. The stored manifest was deleted: the next Current reads the store again.
  void Forget();
  // How many texts were decoded, stored or fetched.
  uint64_t Decodes() const { return decodes_.load(); }

 private:
  state::State* const state_;
  const std::string stamp_;
  std::atomic<uint64_t> decodes_{0};
  std::mutex mu_;
  // guarded by mu_
  Snapshot current_;
  bool loaded_ = false;
};

}  // namespace agent
