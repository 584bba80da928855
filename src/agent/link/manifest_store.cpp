#include "agent/link/manifest_store.h"

#include "agent/store.h"
#include "protocol/manifest.h"
#include "state/state.h"

namespace agent {

ManifestStore::Snapshot ManifestStore::Current() {
  std::lock_guard lk(mu_);
  // Readers that come during the first decode wait for it rather than decode the text again.
  if (loaded_) return current_;
  std::shared_ptr<const protocol::Manifest> m;
  if (auto text = state_->Get(Store::kManifest); text && text->has_value() && !(*text)->empty()) {
    decodes_++;
    if (auto decoded = protocol::DecodeManifest(**text))
      m = std::make_shared<const protocol::Manifest>(std::move(*decoded));
  }
  current_ = Snapshot{std::move(m), current_.version + 1};
  loaded_ = true;
  return current_;
}

base::Result<std::shared_ptr<const protocol::Manifest>> ManifestStore::Store(std::string_view text,
                                                                             std::string_view etag) {
  decodes_++;
  auto decoded = protocol::DecodeManifest(text);
  if (!decoded) return decoded.error();
  auto fresh = std::make_shared<const protocol::Manifest>(std::move(*decoded));
  if (auto st = state_->Set(Store::kManifest, text); !st) return st.error().Wrap("store manifest");
  {
    std::lock_guard lk(mu_);
    current_ = Snapshot{fresh, current_.version + 1};
    loaded_ = true;
  }
  if (auto st = state_->Set(Store::kManifestETag, etag); !st) {
    // Without its tag the stored text is fetched whole next time, which keeps text and tag in step.
    (void)state_->Delete(Store::kManifestETag);
    return st.error().Wrap("store manifest etag");
  }
  return fresh;
}

void ManifestStore::Forget() {
  Snapshot old;
  std::lock_guard lk(mu_);
  old = std::move(current_);
  current_ = Snapshot{nullptr, old.version + 1};
  loaded_ = false;
}

}  // namespace agent
