// Invariants of Build over many generated inputs: random libraries, campaigns, outputs and hours.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "fixture.h"
#include "playout/calendar.h"

namespace playout {
namespace {

using namespace testing;
using namespace std::chrono;

// One seeded engine feeds each draw, so a seed together with the order of calls fixes the whole
// input. Adding, removing or moving a draw changes what later draws give for that seed. The
// standard leaves the distribution's algorithm open, so another standard library may build
// different inputs from the same seed.
class Gen {
 public:
  explicit Gen(uint64_t seed) : r_(seed) {}

  // Both bounds are included, and lo must not exceed hi.
  int64_t n(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(r_); }
  // The draw is 0 to 99, so coin(30) is true for 0 to 29, which is 30 values in 100.
  bool coin(int percent = 50) { return n(0, 99) < percent; }
  // Returns a reference into v, and v must not be empty. Where the list is a temporary, the
  // reference dies with the full expression, so the result has to be copied or used up there.
  template <class T>
  const T& any(const std::vector<T>& v) {
    return v[size_t(n(0, int64_t(v.size()) - 1))];
  }
  // Nothing is padded, so five past seven comes out as "7:5". Two calls are independent, which
  // lets a From fall after its To.
  std::string hhmm() { return std::to_string(n(0, 23)) + ":" + std::to_string(n(0, 59)); }

  Item item(const std::string& id, const std::string& kind) {
    Item it;
    it.ID = id;
    it.Title = "T" + id;
    it.Kind = ItemKindOf(kind);
    it.Lang = any<std::string>({"", "uk", "ru", "en"});
    it.Artist = coin(80) ? "art" + std::to_string(n(0, 6)) : "";
    it.DurationMS = coin(90) ? n(5000, 400000) : 0;
    it.HasAudio = coin();
    it.Weight = n(-1, 4);
    if (coin(30)) it.Tags = {any<std::string>({"morning", "evening", "x"})};
    // A third of the items get no rendition at all, so Build also meets items it has nothing to
    // play for.
    int k = int(n(0, 2));
    for (int i = 0; i < k; ++i) {
      // The video profiles step up in height: i = 0 gives video-360p and i = 1 gives video-720p.
      std::string profile = kind == "audio"   ? "audio-" + std::to_string(i)
                            : kind == "video" ? "video-" + std::to_string(360 * (i + 1)) + "p"
                                              : "image-hd";
      it.Renditions.push_back(Rendition{.Profile = profile,
                                        .Asset = coin(90) ? "sha-" + id + std::to_string(i) : "",
                                        .Orientation = any<std::string>({"", "landscape", "portrait"}),
                                        .DurationMS = coin(30) ? n(1000, 60000) : 0});
    }
    return it;
  }

  Campaign campaign(int i) {
    Campaign c;
    c.ID = "c" + std::to_string(i);
    c.Advertiser = "adv" + std::to_string(n(0, 4));
    c.Category = any<std::string>({"", "food", "cars"});
    c.Priority = n(0, 3);
    auto& s = c.Schedule;
    s.Type = any<std::string>({"fixed", "every", "per_hour", "per_day", "bogus"});
    // The count is drawn once, in the loop's initialiser. Drawing it in the condition would give a
    // new limit on each pass.
    for (int k = int(n(0, 4)); k > 0; --k) s.Times.push_back(hhmm());
    s.EveryMinutes = n(0, 200);
    s.PerHour = n(0, 6);
    s.PerDay = n(0, 20);
    if (coin(30)) s.From = hhmm();
    if (coin(30)) s.To = hhmm();
    if (coin(20)) s.Days = {n(1, 7), n(1, 7)};
    s.Hard = coin(30);
    for (int k = int(n(1, 3)); k > 0; --k) {
      Creative cr;
      cr.Target = coin() ? OutputKind::Audio : OutputKind::Display;
      cr.Weight = n(0, 3);
      // One kind is drawn for the whole creative, so its variants share it, and an audio target
      // only gets audio items.
      std::string kind = cr.Target == OutputKind::Audio ? "audio" : any<std::string>({"video", "image"});
      for (int v = int(n(1, 3)); v > 0; --v)
        cr.Variants.push_back(item(c.ID + "v" + std::to_string(k) + std::to_string(v), kind));
      c.Creatives.push_back(std::move(cr));
    }
    return c;
  }

  Input input() {
    // 10 to 16 June 2024 runs from Monday to Sunday, so campaigns limited to certain days meet
    // every weekday.
    Input in = Day("2024-06-" + std::to_string(n(10, 16)) + "T12:00:00+03:00");
    in.Seed = uint64_t(n(0, 1 << 30));
    if (coin(20)) in.Location = nullptr;
    // Open and close are drawn apart, which yields days past midnight (20:00 to 02:00) and equal
    // ends (00:00 to 00:00).
    in.Config.Open = any<std::string>({"08:00", "20:00", "00:00", "7:30"});
    in.Config.Close = any<std::string>({"22:00", "02:00", "00:00", "23:00"});
    in.Config.TrackRepeat = minutes(n(0, 600));
    in.Config.ArtistRepeat = minutes(n(0, 60));
    in.Config.SoftTolerance = seconds(n(0, 300));
    in.Config.MaxAdBlock = seconds(n(0, 180));
    in.Config.Language = {.Primary = any<std::string>({"", "uk"}),
                          .Extra = {"ru", "en"},
                          .Mode = LanguageModeOf(any<std::string>({"primary_only", "sequence", "alternate"})),
                          .ModeText = "",
                          .PauseBetween = milliseconds(n(0, 1500))};
    if (coin(30)) in.Config.MusicQuota = {{"uk", 0.4}, {"en", 0.2}};
    if (coin(20)) in.Config.MusicExclude = {"ru"};
    // Counting down puts the highest number first: with 40 tracks Music[0] is "m40". The count may
    // be 0, so the uses of Music[0] below check for an empty list.
    for (int i = int(n(0, 40)); i > 0; --i) in.Music.push_back(item("m" + std::to_string(i), "audio"));
    for (int i = int(n(0, 6)); i > 0; --i)
      in.Slides.push_back(item("s" + std::to_string(i), coin() ? "image" : "video"));
    for (int i = int(n(0, 8)); i > 0; --i) in.Campaigns.push_back(campaign(i));
    if (coin(30)) in.Dayparts = {Daypart{.From = hhmm(), .To = hhmm(), .Tags = {"morning"}, .Boost = 2.5}};
    for (int i = int(n(1, 3)); i > 0; --i) in.Outputs.push_back(Out("a" + std::to_string(i), "audio"));
    for (int i = int(n(0, 2)); i > 0; --i)
      in.Outputs.push_back(
          Out("d" + std::to_string(i), "display", any<std::string>({"", "duck_music", "replace_music"})));
    // The kept slot starts up to ten hours either side of in.Day and may have zero length, so it
    // can lie outside opening hours. Its output "a1" is there in every input, as the audio loop
    // above runs at least once and ends at 1.
    if (coin(30) && !in.Music.empty()) {
      Slot k;
      k.Start = in.Day.Add(minutes(n(-600, 600)));
      k.DurationMS = n(0, 400000);
      k.Output = "a1";
      k.Role = SlotRole::Music;
      k.ItemID = in.Music[0].ID;
      in.Keep = {k};
    }
    if (coin(30) && !in.Music.empty())
      in.History = {
          Play{.ItemID = in.Music[0].ID, .Artist = in.Music[0].Artist, .At = in.Day.Add(-hours(1)), .Output = ""}};
    if (coin(30)) {
      std::unordered_set<std::string> avail;
      for (const auto* list : {&in.Music, &in.Slides})
        for (const auto& it : *list)
          for (const auto& r : it.Renditions)
            if (coin(70)) avail.insert(r.Asset);
      in.Available = std::move(avail);
    }
    return in;
  }

 private:
  std::mt19937_64 r_;
};

TEST(Property, SlotsStayInTheDayAndLinksPointBothWays) {
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    Gen g(seed);
    Input in = g.input();
    Timeline tl = Build(in);
    // Two builds of the same input must give the same text, or a failing seed could not be
    // replayed.
    ASSERT_EQ(Dump(tl), Dump(Build(in)));
    if (in.Dayparts.empty()) {
      // A daypart in force, even one that boosts nothing, takes the choice off the weight index
      // onto the plain walk over the pool: both must choose alike.
      Input plain = in;
      plain.Dayparts = {Daypart{.From = "00:00", .To = "24:59", .Tags = {"no such tag"}, .Boost = 1}};
      ASSERT_TRUE(Build(plain) == tl);
    }

    auto day = openingHours(in.Day, in.Location, in.Config);
    ASSERT_TRUE(day.has_value());
    // The pointers refer into tl.Slots, so tl must stay unchanged while the map is in use.
    std::map<std::string, std::vector<const Slot*>> byOutput;
    for (const auto& s : tl.Slots) byOutput[s.Output].push_back(&s);
    for (auto& [out, slots] : byOutput) {
      for (size_t i = 0; i < slots.size(); ++i) {
        const Slot& s = *slots[i];
        ASSERT_GT(s.DurationMS, 0) << out;
        ASSERT_GE(s.Start, day->open) << out << " " << S(s.Start);
        ASSERT_LT(s.Start, day->close) << out << " " << S(s.Start);
        // The day is half open for starts only: a slot may end exactly at closing time but may not
        // begin there.
        ASSERT_LE(s.End(), day->close) << out << " " << S(s.Start);
        // Comparing neighbours is enough: lengths are positive, so if each slot starts no earlier
        // than the one before it ends, no two on that output overlap.
        if (i > 0) {
          ASSERT_LE(slots[i - 1]->End(), s.Start) << out << " overlap at " << S(s.Start);
        }
      }
    }
    for (size_t i = 0; i < tl.Slots.size(); ++i) {
      const Slot& s = tl.Slots[i];
      if (s.Role == SlotRole::Linked) {
        ASSERT_GE(s.LinkedTo, 0);
        const Slot& d = tl.Slots[size_t(s.LinkedTo)];
        ASSERT_EQ(d.Role, SlotRole::Ad);
        ASSERT_GE(s.Start, d.Start);  // later when an audio ad block was still playing
        ASSERT_GE(d.LinkedTo, 0);
        // Several linked slots may name the same ad, while the ad names just one of them. If slots
        // 5 and 6 both link to 4 and slot 4 links to 5, then for slot 6 back is slot 5, whose link
        // is also 4. Requiring the ad to point at slot 6 itself would fail here.
        const Slot& back = tl.Slots[size_t(d.LinkedTo)];
        ASSERT_EQ(back.Role, SlotRole::Linked);
        ASSERT_EQ(back.LinkedTo, s.LinkedTo);
      } else if (s.LinkedTo >= 0) {
        // A slot of another role that carries a link must be the very one its linked slot names,
        // so this direction is checked against i.
        const Slot& a = tl.Slots[size_t(s.LinkedTo)];
        ASSERT_EQ(a.Role, SlotRole::Linked);
        ASSERT_EQ(a.LinkedTo, int64_t(i));
      }
    }
    for (const auto& o : tl.Overlays) {
      ASSERT_GE(o.Cause, 0);
      // Cause is an index into tl.Slots, and the overlay has to cover exactly the time of that
      // slot.
      const Slot& c = tl.Slots[size_t(o.Cause)];
      ASSERT_EQ(c.Start, o.Start);
      ASSERT_EQ(c.DurationMS, o.DurationMS);
    }
  }
}

}  // namespace
}  // namespace playout
