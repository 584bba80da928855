#include "agent/link/manifest_store.h"

#include "agent/store.h"
#include "protocol/manifest.h"
#include "protocol/packed.h"
#include "state/state.h"

namespace agent {

ManifestStore::Snapshot ManifestStore::Current() {
  std::shared_ptr<const protocol::Manifest> decoded;
  std::string text;  // kept when it had to be decoded, to store its packed form
  {
    std::lock_guard lk(mu_);
    // Readers that come during the first read wait for it rather than read it again.
    if (loaded_) return current_;
    std::shared_ptr<const protocol::Manifest> m;
    if (auto packed = state_->Get(Store::kManifestPacked); packed && packed->has_value()) {
      if (auto u = protocol::UnpackManifest(**packed, stamp_))
        m = std::make_shared<const protocol::Manifest>(std::move(*u));
    }
    if (!m) {
      if (auto t = state_->Get(Store::kManifest); t && t->has_value() && !(*t)->empty()) {
        decodes_++;
        if (auto d = protocol::DecodeManifest(**t)) {
          decoded = m = std::make_shared<const protocol::Manifest>(std::move(*d));
          text = std::move(**t);
        }
      }
    }
    current_ = Snapshot{std::move(m), current_.version + 1};
    loaded_ = true;
  }
  // A store from before packed forms, or one another build wrote: this start decoded the text,
  // the next reads it packed. Outside mu_, so that readers need not wait; stored only while the
  // text is still the one decoded.
  if (decoded)
    (void)state_->SetIf(Store::kManifestPacked, protocol::PackManifest(*decoded, stamp_), Store::kManifest, text);
  std::lock_guard lk(mu_);
  return current_;
}

base::Result<std::shared_ptr<const protocol::Manifest>> ManifestStore::Store(std::string_view text,
                                                                             std::string_view etag) {
  decodes_++;
  auto decoded = protocol::DecodeManifest(text);
  if (!decoded) return decoded.error();
  auto fresh = std::make_shared<const protocol::Manifest>(std::move(*decoded));
  // The text first: storing it drops the packed form of the text before.
  const std::string packed = protocol::PackManifest(*fresh, stamp_);
  if (auto st = state_->SetKeys({{Store::kManifest, text}, {Store::kManifestPacked, packed}}); !st)
    return st.error().Wrap("store manifest");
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
