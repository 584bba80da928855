#include "playout/music.h"

#include <algorithm>
#include <unordered_map>

#include "playout/select.h"

namespace playout {

using namespace std::chrono;

namespace {

int64_t ns(const Time& t) { return t.Sys().time_since_epoch().count(); }

// A clock hour: the instant truncated to a whole hour of UTC.
int64_t clockHour(const Time& t) { return floor<hours>(t.Sys()).time_since_epoch().count(); }

bool atLeast(int64_t now, int64_t last, Duration gap) {
  return static_cast<__int128>(now) - last >= static_cast<__int128>(gap.count());
}

}  // namespace

Rotation::Rotation(Engine& e, Pcg rng, const Output& out) : e_(e), out_(out), rng_(rng) {
  const Input& in = e.in;
  int64_t missing = 0;
  for (const Item& item : in.Music) {
    const auto& ex = in.Config.MusicExclude;
    if (std::find(ex.begin(), ex.end(), item.Lang) != ex.end()) continue;
    const Rendition* r = renditionFor(in.Available, item, out);
    if (!r) {
      ++missing;
      continue;
    }
    int64_t dur = r->DurationMS > 0 ? r->DurationMS : item.DurationMS > 0 ? item.DurationMS : 0;
    pool_.push_back(Track{.item = &item, .rendition = r, .durMS = clampMS(dur)});
  }
  std::stable_sort(pool_.begin(), pool_.end(), [](const Track& a, const Track& b) { return a.item->ID < b.item->ID; });
  if (missing > 0)
    e.warn("missing_file", e.open, out.ID,
           std::to_string(missing) + " music items have no playable file and are skipped");

  std::unordered_map<std::string_view, int32_t> ids, artists;
  for (const Track& t : pool_) {
    idOf_.push_back(ids.emplace(t.item->ID, int32_t(ids.size())).first->second);
    artistOf_.push_back(t.item->Artist.empty() ? -1
                                               : artists.emplace(t.item->Artist, int32_t(artists.size())).first->second);
    std::vector<uint32_t> parts;
    for (size_t d = 0; d < e.dayparts.size(); ++d) {
      const auto& w = e.dayparts[d];
      if (!w.ok) continue;
      const auto& tags = t.item->Tags;
      bool match = std::any_of(tags.begin(), tags.end(), [&](const std::string& tag) {
        return std::find(w.part->Tags.begin(), w.part->Tags.end(), tag) != w.part->Tags.end();
      });
      if (match) parts.push_back(uint32_t(d));
    }
    boosts_.push_back(std::move(parts));
    baseWeight_.push_back(double(std::max<int64_t>(t.item->Weight, 1)));
    durNS_.push_back(nanoseconds(milliseconds(t.durMS)).count());
  }
  lastID_.assign(ids.size(), kNever);
  lastArtist_.assign(artists.size(), kNever);
  for (const Play& p : in.History) {
    int64_t when = ns(p.At);
    if (auto it = ids.find(p.ItemID); it != ids.end()) lastID_[size_t(it->second)] = std::max(lastID_[size_t(it->second)], when);
    if (p.Artist.empty()) continue;
    if (auto it = artists.find(p.Artist); it != artists.end())
      lastArtist_[size_t(it->second)] = std::max(lastArtist_[size_t(it->second)], when);
  }
}

int Rotation::find(std::string_view itemID) const {
  auto it = std::lower_bound(pool_.begin(), pool_.end(), itemID,
                             [](const Track& t, std::string_view id) { return std::string_view(t.item->ID) < id; });
  if (it == pool_.end() || it->item->ID != itemID) return -1;
  return int(it - pool_.begin());
}

void Rotation::record(const Time& t, size_t idx) {
  int64_t when = ns(t);
  prevID_ = idOf_[idx];
  lastID_[size_t(idOf_[idx])] = when;
  if (artistOf_[idx] >= 0) lastArtist_[size_t(artistOf_[idx])] = when;
  int64_t h = clockHour(t);
  ++hourLang_[h][pool_[idx].item->Lang];
  ++hourTotal_[h];
}

bool Rotation::trackRested(size_t i, int64_t now) const {
  int64_t last = lastID_[size_t(idOf_[i])];
  return last == kNever || atLeast(now, last, e_.in.Config.TrackRepeat);
}

bool Rotation::artistRested(size_t i, int64_t now) const {
  if (artistOf_[i] < 0) return true;
  int64_t last = lastArtist_[size_t(artistOf_[i])];
  return last == kNever || atLeast(now, last, e_.in.Config.ArtistRepeat);
}

void Rotation::warnOnce(const std::string& key, const char* code, const Time& at, std::string detail) {
  if (!warned_.insert(key).second) return;
  e_.warn(code, at, out_.ID, std::move(detail));
}

int Rotation::pick(const Time& now, const Time& deadline) {
  if (pool_.empty()) return -1;
  const int64_t t = ns(now);
  const bool single = pool_.size() == 1;
  int level = 0;
  for (int lvl = 1; lvl <= 3 && level == 0; ++lvl) {
    cand_.clear();
    for (size_t i = 0; i < pool_.size(); ++i) {
      if (!single && idOf_[i] == prevID_) continue;
      if (lvl <= 2 && !trackRested(i, t)) continue;
      if (lvl == 1 && !artistRested(i, t)) continue;
      cand_.push_back(uint32_t(i));
    }
    if (!cand_.empty()) level = lvl;
  }
  const int64_t hour = clockHour(now);
  if (level >= 2)
    warnOnce("relaxed " + std::to_string(hour), "rotation_relaxed", now,
             "not enough music for the repeat rules: some repeats are allowed");

  const auto& quota = e_.in.Config.MusicQuota;
  if (!quota.empty()) {
    int64_t total = 0;
    if (auto it = hourTotal_.find(hour); it != hourTotal_.end()) total = it->second;
    const std::map<std::string, int64_t>* counts = nullptr;
    if (auto it = hourLang_.find(hour); it != hourLang_.end()) counts = &it->second;
    for (const auto& [lang, q] : quota) {  // byte order of the language codes
      int64_t have = 0;
      if (counts) {
        if (auto it = counts->find(lang); it != counts->end()) have = it->second;
      }
      if (!(double(have) < q * double(total + 1))) continue;
      keep_.clear();
      for (uint32_t i : cand_)
        if (pool_[i].item->Lang == lang) keep_.push_back(i);
      if (!keep_.empty()) {
        cand_.swap(keep_);
        break;
      }
      warnOnce("quota " + lang + " " + std::to_string(hour), "quota_shortfall", now,
               "no available songs in " + lang + " for the hourly quota");
    }
  }

  // Deadline and weights in one pass: W over the candidates that end by the deadline, and over
  // all of them in case none does, each summed in candidate order.
  const int64_t room = static_cast<int64_t>(std::clamp<__int128>(static_cast<__int128>(ns(deadline)) - t, INT64_MIN, INT64_MAX));
  weights_.resize(cand_.size());
  double sumFit = 0, sumAll = 0;
  size_t fits = 0;
  for (size_t k = 0; k < cand_.size(); ++k) {
    uint32_t i = cand_[k];
    double w = baseWeight_[i];
    for (uint32_t d : boosts_[i]) {
      const auto& win = e_.dayparts[d];
      if (!(now < win.from) && now < win.to) w *= win.part->Boost;
    }
    weights_[k] = w;
    sumAll += w;
    if (durNS_[i] <= room) {
      sumFit += w;
      ++fits;
    }
  }
  const bool onlyFit = fits > 0;
  double x = (onlyFit ? sumFit : sumAll) * rng_.Float();
  int last = -1;
  for (size_t k = 0; k < cand_.size(); ++k) {
    uint32_t i = cand_[k];
    if (onlyFit && durNS_[i] > room) continue;
    if (x < weights_[k]) return int(i);
    x -= weights_[k];
    last = int(i);
  }
  return last;
}

void Engine::buildAudio(const std::vector<LinkedEvent>& linked, const Output& out) {
  std::vector<Block> blocks = buildBlocks(adRequests(out));
  for (const LinkedEvent& ev : linked) {
    blocks.push_back(Block{.at = ev.at, .hard = true, .linked = true,
                           .plays = {AdPlay{.item = ev.item, .rendition = nullptr, .durMS = ev.durMS,
                                            .campaign = ev.campaign, .linked = ev.displayIdx}}});
  }
  std::stable_sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.at < b.at; });

  Rotation rot(*this, rng(out.ID), out);
  if (rot.pool().empty()) warn("no_music", open, out.ID, "no playable music: only ads will sound");

  Time cursor = open;
  size_t next = 0;
  int64_t counter = 0;
  if (auto k = kept(out)) {
    auto [resume, passed] = placeKept(blocks, rot, *k);
    cursor = resume;
    next = passed;
    for (size_t i = 0; i < passed; ++i)
      if (!blocks[i].linked) ++counter;
  }
  auto place = [&] {
    const Block& b = blocks[next];
    if (!b.linked) ++counter;
    cursor = placeBlock(b, cursor, counter, nullptr, out);
    ++next;
  };
  while (cursor < close) {
    if (next < blocks.size() && !(cursor < blocks[next].at)) {
      place();
      continue;
    }
    Time hardLimit = close, deadline = close;
    const Block* b = next < blocks.size() ? &blocks[next] : nullptr;
    if (b && b->hard) {
      hardLimit = deadline = std::min(b->at, close);
    } else if (b) {
      deadline = std::min(b->at.Add(tolerance), close);
    }
    int idx = rot.pick(cursor, deadline);
    if (idx < 0) {
      if (!b) break;
      if (b->at > cursor) cursor = b->at;
      continue;
    }
    const Track& t = rot.pool()[size_t(idx)];
    // A soft block starts early rather than later than its tolerance; the track is dropped
    // unrecorded.
    if (b && !b->hard && !(cursor < b->at.Add(-tolerance)) &&
        cursor.Add(milliseconds(t.durMS)) > b->at.Add(tolerance)) {
      place();
      continue;
    }
    int64_t len = t.durMS;
    bool truncated = false;
    if (cursor.Add(milliseconds(len)) > hardLimit) {
      len = duration_cast<milliseconds>(hardLimit - cursor).count();
      truncated = true;
    }
    if (len <= 0) {
      cursor = hardLimit;
      continue;
    }
    Slot s;
    s.Start = cursor;
    s.DurationMS = len;
    s.Output = out.ID;
    s.Role = "music";
    s.ItemID = t.item->ID;
    s.Title = t.item->Title;
    s.Lang = t.item->Lang;
    s.Profile = t.rendition->Profile;
    s.Asset = t.rendition->Asset;
    s.Truncated = truncated;
    rot.record(cursor, size_t(idx));
    cursor = s.End();
    tl.Slots.push_back(std::move(s));
  }
  for (size_t i = next; i < blocks.size(); ++i) warn("ad_dropped", blocks[i].at, out.ID, "block after closing time");
}

}  // namespace playout
