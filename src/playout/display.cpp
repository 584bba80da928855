// The display builder: slides rotated across the day and across ad blocks, and the effects of
// video ads with sound on the music (ducking overlays, linked events).
#include <algorithm>

#include "playout/engine.h"
#include "playout/select.h"

namespace playout {

using namespace std::chrono;

// Walks from open to close, each turn placing a due block or one slide. Effects on the music are
// returned, not applied, because the audio outputs they concern are built later.
std::pair<std::vector<LinkedEvent>, std::vector<Overlay>> Engine::BuildDisplay(const Output& out) {
  BeginOutput(out);
  BlockQueue blocks(BuildBlocks(AdRequests(out)));

  std::vector<Track> slides;
  for (const Item& item : in.Slides) {
    const Rendition* r = renditionFor(in.Available, item, out);
    if (!r) continue;
    int64_t dur = r->DurationMS >= 1 ? r->DurationMS : item.DurationMS >= 1 ? item.DurationMS : imageMS;
    slides.push_back(Track{.item = &item, .rendition = r, .durMS = std::max(clampMS(dur), kMinPlayMS)});
  }
  std::stable_sort(slides.begin(), slides.end(),
                   [](const Track& a, const Track& b) { return a.item->ID < b.item->ID; });

  std::vector<LinkedEvent> linked;
  std::vector<Overlay> overlays;
  // PlaceBlock calls this once the slot is stored, so the start and length read here already
  // include any cut at closing.
  SlotCallback onAd = [&](int64_t idx, const AdPlay& p) {
    if (p.item->Kind != ItemKind::Video || !p.item->HasAudio) return;
    const Slot& s = tl.Slots[size_t(idx)];
    if (out.VideoSoundPolicy == "duck_music") {
      // Build copies the overlay for the audio outputs and fills in Output on each copy.
      overlays.push_back(Overlay{.Output = "",
                                 .Kind = OverlayKind::Duck,
                                 .KindText = "",
                                 .Start = s.Start,
                                 .DurationMS = s.DurationMS,
                                 .Cause = idx});
    } else if (out.VideoSoundPolicy == "replace_music") {
      linked.push_back(
          LinkedEvent{.at = s.Start, .durMS = s.DurationMS, .displayIdx = idx, .item = p.item, .campaign = p.campaign});
    }
  };

  size_t counter = 0;
  int64_t number = 0;
  Time cursor = open;
  while (cursor < close && !full(cursor)) {
    const Block* b = blocks.next();
    if (b) {
      int64_t fill = slides.empty() ? 0 : slides[counter % slides.size()].durMS;
      // A soft block may start early if one more slide would overrun it. With a block at 10:00:00,
      // a tolerance of 30 s and the cursor at 09:59:40, a 60 s slide would end at 10:00:40, past
      // 10:00:30, so the block goes first; a 45 s slide still fits.
      if (blockDue(*b, cursor, fill, tolerance, !slides.empty())) {
        // After a true result next() returns the hard block, so the loop starts over before
        // anything is placed or numbered.
        if (blocks.GiveWay(cursor, PlaysLengthMS(b->plays), close)) continue;
        cursor = PlaceBlock(*b, cursor, ++number, &onAd, out);
        blocks.pop();
        continue;
      }
    }
    // Slides stop for the next hard block, even one behind a soft block.
    Time limit = close;
    if (const Block* h = blocks.NextHard(); h && h->at < close) limit = h->at;
    if (slides.empty()) {
      if (!b) break;
      // No slide can fill the gap, so the cursor jumps to the block, which is then due.
      if (b->at > cursor) cursor = b->at;
      continue;
    }
    const Track& t = slides[counter++ % slides.size()];
    int64_t len = t.durMS;
    bool truncated = false;
    if (cursor.Add(milliseconds(len)) > limit) {
      len = duration_cast<milliseconds>(limit - cursor).count();
      truncated = true;
    }
    if (len <= 0) {
      // Less than a millisecond is left; moving to the limit keeps the loop advancing.
      cursor = limit;
      continue;
    }
    if (!AddSlot(t.slot(out.ID, SlotRole::Slide, cursor, len, truncated))) break;
    cursor = cursor.Add(milliseconds(len));
  }
  // Blocks still waiting at closing vanish without a warning on a display.
  return {std::move(linked), std::move(overlays)};
}

}  // namespace playout
