/*
 * Keeps tracks out after a play and lets them back once their rest ends. A play records the latest
 * start, queues the end of the rest and marks the track, or all tracks of the artist, through set,
 * which keeps counts, chunk weights and the list in step. expire takes ended rests off the queues
 * and clears the marks again. init must run first, and answers are only as current as the last
 * expire.
 */
#include "playout/rule_index.h"

#include <algorithm>
#include <climits>

namespace playout {

namespace {

// When a rest of gap from at ends; a track is rested from then on.
int64_t restEnd(int64_t at, int64_t gap) {
  // The sum is made in 128 bits because a late start plus a long gap can pass INT64_MAX; such a
  // rest is capped there.
  __int128 end = static_cast<__int128>(at) + gap;
  return end > INT64_MAX ? INT64_MAX : int64_t(end);
}

}  // namespace

void RuleIndex::init(std::vector<int32_t> artistOf, size_t artists, const std::vector<int64_t>& weights,
                     int64_t trackGap, int64_t artistGap, size_t chunk) {
  artistOf_ = std::move(artistOf);
  weight_ = weights;
  trackGap_ = trackGap;
  artistGap_ = artistGap;
  chunk_ = chunk;
  const size_t n = weight_.size();
  tracksOf_.assign(artists, {});
  for (size_t i = 0; i < n; ++i)
    if (artistOf_[i] >= 0) tracksOf_[size_t(artistOf_[i])].push_back(uint32_t(i));
  lastTrack_.assign(n, INT64_MIN);
  lastArtist_.assign(artists, INT64_MIN);
  why_.assign(n, 0);
  artistOut_.assign(artists, 0);
  // Rounds up so that a partly filled last chunk counts: 300 tracks in chunks of 128 give 427 /
  // 128 = 3.
  w1_.assign((n + chunk - 1) / chunk, 0);
  w2_.assign(w1_.size(), 0);
  pos_.assign(n, -1);
}

void RuleIndex::set(size_t track, uint8_t why) {
  const uint8_t was = why_[track];
  if (was == why) return;
  why_[track] = why;
  const size_t c = track / chunk_;
  const int64_t w = weight_[track];
  // Level 1 changes only between no reason and some reason; a second reason on a track already out
  // must not count its weight twice.
  if ((was != 0) != (why != 0)) {
    // Adding size_t(-1) wraps around and so subtracts one.
    out1_ += why ? 1 : size_t(-1);
    w1_[c] += why ? w : -w;
    if (why) {
      pos_[track] = int64_t(list_.size());
      list_.push_back(uint32_t(track));
    } else {
      // Fills the hole with the last entry, so removal takes constant time. If the track is itself
      // the last one, the final -1 must come after the move.
      uint32_t moved = list_.back();
      list_[size_t(pos_[track])] = moved;
      pos_[moved] = pos_[track];
      list_.pop_back();
      pos_[track] = -1;
    }
  }
  if ((was & kTrack) != (why & kTrack)) {
    out2_ += (why & kTrack) ? 1 : size_t(-1);
    w2_[c] += (why & kTrack) ? w : -w;
  }
}

void RuleIndex::TrackPlayed(size_t track, int64_t at) {
  if (at <= lastTrack_[track]) return;
  lastTrack_[track] = at;
  if (trackGap_ <= 0) return;
  trackRests_.emplace(restEnd(at, trackGap_), uint32_t(track));
  set(track, why_[track] | kTrack);
}

void RuleIndex::ArtistPlayed(int32_t artist, int64_t at) {
  if (artist < 0 || at <= lastArtist_[size_t(artist)]) return;
  lastArtist_[size_t(artist)] = at;
  if (artistGap_ <= 0) return;
  artistRests_.emplace(restEnd(at, artistGap_), uint32_t(artist));
  if (artistOut_[size_t(artist)]) return;
  artistOut_[size_t(artist)] = 1;
  for (uint32_t t : tracksOf_[size_t(artist)]) set(t, why_[t] | kArtist);
}

void RuleIndex::expire(int64_t now) {
  // A rest ends when now minus the latest start reaches the gap; an event of an earlier start
  // that a later one replaced finds its rest still running and is dropped.
  while (!trackRests_.empty() && trackRests_.top().first <= now) {
    uint32_t t = trackRests_.top().second;
    trackRests_.pop();
    // With a gap of 10 and plays at 0 and 4, the event at 10 finds the rest running to 14 and
    // changes nothing.
    if (restEnd(lastTrack_[t], trackGap_) <= now) set(t, why_[t] & ~kTrack);
  }
  while (!artistRests_.empty() && artistRests_.top().first <= now) {
    uint32_t a = artistRests_.top().second;
    artistRests_.pop();
    if (!artistOut_[a] || restEnd(lastArtist_[a], artistGap_) > now) continue;
    artistOut_[a] = 0;
    for (uint32_t t : tracksOf_[a]) set(t, why_[t] & ~kArtist);
  }
}

}  // namespace playout
