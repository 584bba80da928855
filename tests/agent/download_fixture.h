#pragma once
// Small manifests for the download tests: files named by the SHA-256 of their bytes, items of
// one rendition each, and a manifest listing every file it names.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/any_json.h"
#include "base/crypto.h"
#include "protocol/manifest.h"

namespace download_test {

struct File {
  std::string bytes;
  std::string sha;
};

inline base::Time T(const std::string& s) { return *base::ParseRFC3339(s); }

inline File file(const std::string& name, size_t size = 64) {
  std::string b;
  while (b.size() < size) b += name + ";";
  b.resize(size);
  return File{b, base::Sha256Hex(b)};
}

inline playout::Item item(const std::string& id, const std::string& sha) {
  playout::Item it;
  it.ID = id;
  it.Kind = playout::ItemKind::Audio;
  it.DurationMS = 1000;
  playout::Rendition r;
  r.Profile = "p";
  r.Asset = sha;
  r.DurationMS = 1000;
  it.Renditions = {r};
  return it;
}

inline playout::Campaign campaign(const std::string& id, base::Time starts, const std::vector<std::string>& shas) {
  playout::Campaign c;
  c.ID = id;
  c.Starts = starts;
  playout::Creative cr;
  cr.Target = playout::OutputKind::Audio;
  for (size_t i = 0; i < shas.size(); ++i) cr.Variants.push_back(item(id + "-v" + std::to_string(i), shas[i]));
  c.Creatives.push_back(cr);
  return c;
}

// Lists every rendition file of m in its assets, in the order music, slides, campaigns,
// emergency, after those already listed; sizes come from sizeOf.
template <class SizeOf>
void listAll(protocol::Manifest& m, SizeOf sizeOf) {
  auto add = [&](const playout::Item& it) {
    for (const auto& r : it.Renditions) m.Assets.push_back(protocol::Asset{r.Asset, sizeOf(r.Asset), "audio/wav"});
  };
  for (const auto& i : m.Music) add(i);
  for (const auto& i : m.Slides) add(i);
  for (const auto& c : m.Campaigns)
    for (const auto& cr : c.Creatives)
      for (const auto& v : cr.Variants) add(v);
  for (const auto& i : m.Emergency) add(i);
}

inline base::AnyJSON settings(nlohmann::ordered_json s) { return base::AnyJSON(std::move(s)); }

}  // namespace download_test
