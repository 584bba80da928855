#include "playout/music.h"

#include <algorithm>
#include <tuple>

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
  const Engine::MusicIndex& library = e.music();
  int64_t missing = 0;
  const auto& ex = in.Config.MusicExclude;
  for (uint32_t k : library.byID) {  // so the pool comes out sorted by item ID
    const Item& item = in.Music[k];
    if (!ex.empty() && std::find(ex.begin(), ex.end(), item.Lang) != ex.end()) continue;
    const Rendition* r = renditionFor(in.Available, item, out);
    if (!r) {
      ++missing;
      continue;
    }
    int64_t dur = r->DurationMS > 0 ? r->DurationMS : item.DurationMS > 0 ? item.DurationMS : 0;
    // A track without a known length would end the fill at the next hard block or at closing,
    // and one of a few milliseconds would fill the day with slots: neither is played.
    if (dur < kMinPlayMS) {
      e.warn("bad_length", e.open, out.ID,
             "track " + cutText(item.ID) + (dur <= 0 ? " has no known length" : " is shorter than a second") +
                 " and is skipped");
      continue;
    }
    pool_.push_back(Track{.item = &item, .rendition = r, .durMS = clampMS(dur)});
    artistOf_.push_back(library.artist[k]);
  }
  if (missing > 0)
    e.warn("missing_file", e.open, out.ID,
           std::to_string(missing) + " music items have no playable file and are skipped");

  int32_t ids = 0;
  for (size_t i = 0; i < pool_.size(); ++i) {
    const Track& t = pool_[i];
    bool same = i > 0 && pool_[i - 1].item->ID == t.item->ID;  // equal IDs are neighbours
    idOf_.push_back(same ? idOf_.back() : ids++);
    std::vector<uint32_t> parts;
    for (size_t d = 0; d < e.dayparts.size(); ++d) {
      const auto& w = e.dayparts[d];
      if (!w.ok) continue;
      const auto& tags = t.item->Tags;
      bool match = std::any_of(tags.begin(), tags.end(), [&](std::string_view tag) {
        return std::find(w.part->Tags.begin(), w.part->Tags.end(), tag) != w.part->Tags.end();
      });
      if (match) parts.push_back(uint32_t(d));
    }
    boosts_.push_back(std::move(parts));
    baseWeight_.push_back(double(std::max<int64_t>(t.item->Weight, 1)));
    durNS_.push_back(nanoseconds(milliseconds(t.durMS)).count());
  }
  lastID_.assign(size_t(ids), kNever);
  lastArtist_.assign(library.artistID.size(), kNever);

  indexed_ = !pool_.empty() && size_t(ids) == pool_.size();  // then a track's interned ID is its index
  int64_t sum = 0;
  for (size_t i = 0; i < pool_.size() && indexed_; ++i) {
    intWeight_.push_back(std::max<int64_t>(pool_[i].item->Weight, 1));
    if (intWeight_.back() > (int64_t(1) << 53) - sum) {
      indexed_ = false;  // and stop before the sum can overflow
      break;
    }
    sum += intWeight_.back();
  }
  if (indexed_) {
    index_.build(intWeight_, durNS_);
    minDur_ = *std::min_element(durNS_.begin(), durNS_.end());
    maxDur_ = *std::max_element(durNS_.begin(), durNS_.end());
    rules_.init(artistOf_, library.artistID.size(), intWeight_, e.in.Config.TrackRepeat.count(),
                e.in.Config.ArtistRepeat.count(), WeightIndex::kChunk);
  }

  for (const Play& p : in.History) {
    if (!p.Output.empty() && p.Output != out.ID) continue;
    HistoryPlay h{.at = ns(p.At), .track = find(p.ItemID), .artist = -1};
    if (!p.Artist.empty()) {
      if (auto it = library.artistID.find(p.Artist); it != library.artistID.end()) h.artist = it->second;
    }
    history_.push_back(h);  // one unknown to the library still ends the run of the one before
  }
  std::stable_sort(history_.begin(), history_.end(),
                   [](const HistoryPlay& a, const HistoryPlay& b) { return a.at < b.at; });
}

void Rotation::catchUp(int64_t now) {
  for (; historyNext_ < history_.size() && history_[historyNext_].at < now; ++historyNext_) {
    const HistoryPlay& p = history_[historyNext_];
    // Until this plan plays a track of its own, a play of the history that lasts until the next
    // choice is the one before it, such as the last of the day before in a shop open around the
    // clock: when the rules relax, it is still not chosen again straight away.
    if (!recorded_) {
      bool reaches = p.track >= 0 && static_cast<__int128>(p.at) + durNS_[size_t(p.track)] >= now;
      prevID_ = reaches ? idOf_[size_t(p.track)] : -1;
    }
    if (p.track >= 0) {
      size_t id = size_t(idOf_[size_t(p.track)]);
      lastID_[id] = std::max(lastID_[id], p.at);
      if (indexed_) rules_.TrackPlayed(id, p.at);
    }
    if (p.artist >= 0) {
      lastArtist_[size_t(p.artist)] = std::max(lastArtist_[size_t(p.artist)], p.at);
      if (indexed_) rules_.ArtistPlayed(p.artist, p.at);
    }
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
  recorded_ = true;
  lastID_[size_t(idOf_[idx])] = when;
  if (artistOf_[idx] >= 0) lastArtist_[size_t(artistOf_[idx])] = when;
  if (indexed_) {
    rules_.TrackPlayed(idx, when);
    rules_.ArtistPlayed(artistOf_[idx], when);
  }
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

void Rotation::warnRelaxed(int level, const Time& now) {
  if (level < 2) return;
  warnOnce("relaxed " + std::to_string(clockHour(now)), "rotation_relaxed", now,
           "not enough music for the repeat rules: some repeats are allowed");
}

bool Rotation::indexUsable(const Time& now) const {
  if (!indexed_ || !e_.in.Config.MusicQuota.empty()) return false;
  return std::none_of(e_.dayparts.begin(), e_.dayparts.end(),
                      [&](const Engine::DaypartWindow& w) { return w.ok && !(now < w.from) && now < w.to; });
}

int Rotation::pickIndexed(const Time& now, const Time& deadline) {
  const int64_t t = ns(now);
  const size_t n = pool_.size();
  rules_.expire(t);
  // The previous track is kept out at every level while the pool holds more than one.
  const int prev = n > 1 ? prevID_ : -1;
  auto outAt = [&](int lvl) { return rules_.count(lvl) + (prev >= 0 && !rules_.out(lvl, size_t(prev)) ? 1 : 0); };
  const int level = outAt(1) < n ? 1 : outAt(2) < n ? 2 : 3;
  warnRelaxed(level, now);
  auto out = [&](size_t i) { return int(i) == prev || rules_.out(level, i); };
  const int64_t room =
      static_cast<int64_t>(std::clamp<__int128>(static_cast<__int128>(ns(deadline)) - t, INT64_MIN, INT64_MAX));
  // The tracks kept out at this level, for the choice among those that end by the deadline. Only
  // a deadline that some tracks miss needs them: the rules may keep out a large part of the
  // library, and the list costs as much as it holds.
  std::vector<uint32_t>& excl = excl_;
  excl.clear();
  bool partial = false;  // only the candidates that end by the deadline
  if (room >= minDur_ && room < maxDur_) {
    if (level < 3) {
      for (uint32_t i : rules_.OutTracks())
        if (rules_.out(level, i)) excl.push_back(i);
    }
    if (prev >= 0 && !rules_.out(level, size_t(prev))) excl.push_back(uint32_t(prev));
    size_t fits = 0;
    for (size_t c = 0; c < index_.chunks(); ++c) fits += index_.FitCount(c, room);
    for (uint32_t i : excl)
      if (durNS_[i] <= room) --fits;
    partial = fits > 0;
  }
  auto counts = [&](uint32_t i) { return !out(i) && (!partial || durNS_[i] <= room); };

  // Chunk weights of the candidates: the index's sums less the tracks kept out in the chunk.
  std::vector<int64_t>& chunkW = chunkW_;
  chunkW.assign(index_.chunks(), 0);
  if (partial) {
    for (size_t c = 0; c < index_.chunks(); ++c) chunkW[c] = index_.FitWeight(c, room);
    for (uint32_t i : excl)
      if (durNS_[i] <= room) chunkW[i / WeightIndex::kChunk] -= intWeight_[i];
  } else {
    for (size_t c = 0; c < index_.chunks(); ++c) chunkW[c] = index_.total(c) - rules_.ChunkWeight(level, c);
    if (prev >= 0 && !rules_.out(level, size_t(prev)))
      chunkW[size_t(prev) / WeightIndex::kChunk] -= intWeight_[size_t(prev)];
  }
  int64_t total = 0;
  for (int64_t w : chunkW) total += w;
  // Whole weights below 2^53 make every sum and difference exact, so walking chunk by chunk
  // chooses what the walk track by track would.
  double x = double(total) * rng_.Float();
  size_t lastChunk = 0;
  for (size_t c = 0; c < index_.chunks(); ++c) {
    if (chunkW[c] == 0) continue;
    lastChunk = c;
    if (!(x < double(chunkW[c]))) {
      x -= double(chunkW[c]);
      continue;
    }
    for (size_t i = index_.begin(c); i < index_.end(c); ++i) {
      if (!counts(uint32_t(i))) continue;
      double w = double(intWeight_[i]);
      if (x < w) return int(i);
      x -= w;
    }
  }
  int last = -1;
  for (size_t i = index_.begin(lastChunk); i < index_.end(lastChunk); ++i)
    if (counts(uint32_t(i))) last = int(i);
  return last;
}

int Rotation::pick(const Time& now, const Time& deadline) {
  if (pool_.empty()) return -1;
  catchUp(ns(now));
  if (indexUsable(now)) return pickIndexed(now, deadline);
  const int64_t t = ns(now);
  // One track, or one item listed more than once: the previous-track rule would leave nothing.
  const bool single = lastID_.size() == 1;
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
  warnRelaxed(level, now);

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
  const int64_t room =
      static_cast<int64_t>(std::clamp<__int128>(static_cast<__int128>(ns(deadline)) - t, INT64_MIN, INT64_MAX));
  weights_.resize(cand_.size());
  double sumFit = 0, sumAll = 0;
  size_t fits = 0;
  for (size_t k = 0; k < cand_.size(); ++k) {
    uint32_t i = cand_[k];
    // The boosts multiply together first, then the weight: another order rounds differently.
    double boost = 1;
    for (uint32_t d : boosts_[i]) {
      const auto& win = e_.dayparts[d];
      if (!(now < win.from) && now < win.to) boost *= win.part->Boost;
    }
    double w = baseWeight_[i] * boost;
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

void Engine::BuildAudio(const std::vector<LinkedEvent>& linked, const Output& out) {
  BeginOutput(out);
  std::vector<Block> sorted = BuildBlocks(AdRequests(out));
  for (const LinkedEvent& ev : linked) {
    sorted.push_back(Block{.at = ev.at,
                           .hard = true,
                           .linked = true,
                           .plays = {AdPlay{.item = ev.item,
                                            .rendition = nullptr,
                                            .durMS = ev.durMS,
                                            .campaign = ev.campaign,
                                            .linked = ev.displayIdx}}});
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const Block& a, const Block& b) { return a.at < b.at; });
  BlockQueue blocks(std::move(sorted));

  Rotation rot(*this, rng(out.ID), out);
  if (rot.pool().empty()) warn("no_music", open, out.ID, "no playable music: only ads will sound");

  Time cursor = open;
  int64_t counter = 0;
  if (auto k = kept(out)) std::tie(cursor, counter) = PlaceKept(blocks, rot, *k);
  // Places the next block, unless it is soft and gives way to a hard one.
  auto place = [&] {
    const Block& b = *blocks.next();
    if (blocks.GiveWay(cursor, PlaysLengthMS(b.plays), close)) return;
    if (!b.linked) ++counter;
    cursor = PlaceBlock(b, cursor, counter, nullptr, out);
    blocks.pop();
  };
  while (cursor < close && !full(cursor)) {
    const Block* b = blocks.next();
    if (b && !(cursor < b->at)) {
      place();
      continue;
    }
    // Music stops for the next hard block, even one behind a soft block.
    Time hardLimit = close, deadline = close;
    if (const Block* h = blocks.NextHard(); h && h->at < close) hardLimit = h->at;
    if (b && b->hard) {
      deadline = hardLimit;
    } else if (b) {
      deadline = std::min({b->at.Add(tolerance), close, hardLimit});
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
    if (!AddSlot(t.slot(out.ID, SlotRole::Music, cursor, len, truncated))) break;
    rot.record(cursor, size_t(idx));
    cursor = cursor.Add(milliseconds(len));
  }
  if (full(cursor)) return;  // the limit's warning says the rest of the day is not planned
  for (const Block* b : blocks.Unplaced()) warn("ad_dropped", b->at, out.ID, "block after closing time");
}

}  // namespace playout
