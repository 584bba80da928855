/*
 * Draws a planned day as one SVG picture: a lane per output, with its slots as blocks, overlays
 * across their lower half and warnings as marks above. Building a Drawing collects the lanes,
 * settles the time span and shares out slots, overlays and warnings as indices into the timeline;
 * draw() then writes it all in one pass through svg::Writer. SVG paints in document order, so the
 * order of calls in draw() and drawLane() decides what lies on top. Times become pixels in x() and
 * width(), lane numbers in laneY().
 */
#include "app/timeline_svg.h"

#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <unordered_map>

#include "app/svg.h"
#include "base/text.h"
#include "playout/calendar.h"

namespace app {

namespace {

using namespace std::chrono;

// A 16-hour day is 2,400 pixels wide: a three-minute track is 7.5 pixels, wide enough to point at.
constexpr double kPxPerHour = 150;
constexpr double kLeft = 170;       // lane labels
constexpr double kRight = 40;       // room for the last hour's label
constexpr double kMinWidth = 1000;  // room for the legend
// Above the lanes stand the heading at 24, the legend from 40 to 52 and the hour labels at 80;
// moving one means checking the others.
constexpr double kLanesTop = 104;
constexpr double kLaneH = 36;
constexpr double kLaneGap = 20;  // warning marks sit above their lane
constexpr double kAdRise = 4;    // ad blocks stand out of the lane by this much
constexpr double kLineH = 16;
// Slots past this span from the first are left out: a plan covers two days at most.
constexpr auto kMaxSpan = hours(50);
// Warnings listed below the lanes; the rest are counted.
constexpr size_t kMaxNotes = 40;

// Of equally specific rules the later one wins, so their order matters: .x comes after the role
// classes and replaces a block's fill with the hatch, while .on sets only the stroke and leaves
// the fill alone. url(#hatch) needs the pattern of that id, which draw() defines.
constexpr std::string_view kStyle =
    "text{font:12px sans-serif;fill:#222}.h{font-size:15px;font-weight:bold}.b{font-weight:bold}"
    ".bg{fill:#fff}.lane{fill:#eee}.tick,.day{stroke:#000;stroke-opacity:.2;pointer-events:none}.day{stroke-opacity:.6}"
    ".m0{fill:#4e79a7}.m1{fill:#86a8d0}.ad{fill:#e15759}.s0{fill:#59a14f}.s1{fill:#95c98c}"
    ".ln{fill:#b07aa1}.o{fill:#999}.x{fill:url(#hatch)}.on{stroke:#000;stroke-width:2}"
    ".dk{fill:#000;fill-opacity:.35}.now{stroke:#d00;stroke-width:1.5;stroke-dasharray:5 3}"
    ".late{fill:#f28e2b}.drop{stroke:#d00;stroke-width:2;fill:none}.miss{fill:url(#hatch);stroke:#d00}"
    ".warn{fill:#666}";

// "14:05:09" in zone.
std::string clockText(const base::Time& t, const date::time_zone* zone) {
  auto wall = t.In(zone).Wall();
  // Seconds since midnight on the wall clock: 50,709 is 14 hours, 5 minutes and 9 seconds.
  auto s = duration_cast<seconds>(wall - floor<days>(wall)).count();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", int(s / 3600), int(s / 60 % 60), int(s % 60));
  return buf;
}

// text cut to at most max bytes at a character boundary, with "…" when cut.
std::string shortText(std::string_view text, size_t max) {
  // The ellipsis comes on top of max. text[max] is the first byte cut off, and while it continues
  // a character the cut moves back: two Cyrillic letters, four bytes, with max 3 keep one letter.
  if (text.size() <= max) return std::string(text);
  while (max > 0 && (static_cast<unsigned char>(text[max]) & 0xC0) == 0x80) --max;
  return std::string(text.substr(0, max)) + "\u2026";
}

// Successive tracks, and successive slides, alternate between two shades so that their borders
// show. The caller owns the counters and starts them anew for each lane. An ad between two tracks
// does not advance them, so those tracks still differ.
const char* roleClass(playout::SlotRole role, size_t& music, size_t& slides) {
  switch (role) {
    case playout::SlotRole::Music:
      return music++ % 2 ? "m1" : "m0";
    case playout::SlotRole::Slide:
      return slides++ % 2 ? "s1" : "s0";
    case playout::SlotRole::Ad:
      return "ad";
    case playout::SlotRole::Linked:
      return "ln";
    case playout::SlotRole::Emergency:
    case playout::SlotRole::Unknown:
      break;
  }
  return "o";
}

// Keeps references to the timeline and the picture, which must outlive it. draw() moves the text
// out of the writer, so it can be called once only.
class Drawing {
 public:
  Drawing(const playout::Timeline& tl, const DayPicture& pic) : tl_(tl), pic_(pic) {
    // zone_ is never null from here on; without a zone of the store the clock runs in UTC.
    zone_ = pic.zone ? pic.zone : base::UTCZone();
    // The picture's outputs come first, in their own order and with their kind. An output known
    // only from a slot or an overlay gets a lane after them, without a kind. place() looks lanes
    // up with at(), so all of them must exist before it runs.
    for (const auto& o : pic.outputs) lane(o.ID, std::string(playout::OutputKindText(o.Kind, o.KindText)));
    for (const auto& s : tl.Slots) lane(s.Output, "");
    for (const auto& o : tl.Overlays) lane(o.Output, "");
    place();
  }

  std::string draw() {
    // One lane past the last, less the gap, is the last lane's bottom: three lanes give 104 + 3 ×
    // 56 − 20 = 252.
    double lanesEnd = laneY(lanes_.size()) - kLaneGap;
    // Needed before the first element is written, as the height in the root's attributes depends
    // on the number of lines.
    std::vector<std::string> notes = unplacedWarnings();
    // Whole pixels, so that a renderer's picture has exactly this size.
    double height = std::ceil(lanesEnd + 24 + double(notes.size()) * kLineH + 10);
    // A 16-hour span gives 170 + 2,400 + 40 = 2,610; one of four hours would need 810 and gets
    // 1,000.
    double width = std::ceil(std::max(kMinWidth, x(t1_) + kRight));
    w_.open("svg")
        .attr("xmlns", "http://www.w3.org/2000/svg")
        .attr("width", width)
        .attr("height", height)
        .attr("viewBox", "0 0 " + number(width) + " " + number(height));
    w_.open("style").Text(kStyle).close();
    // A tile of 6 by 6 pixels, white with its left half red and turned by 45 degrees, which
    // repeats as slanting red stripes.
    w_.open("defs")
        .open("pattern")
        .attr("id", "hatch")
        .attr("width", 6)
        .attr("height", 6)
        .attr("patternUnits", "userSpaceOnUse")
        .attr("patternTransform", "rotate(45)");
    w_.open("rect").attr("width", 6).attr("height", 6).attr("fill", "#fff").close();
    w_.open("rect").attr("width", 3).attr("height", 6).attr("fill", "#d00").close();
    w_.close().close();
    w_.open("rect").attr("class", "bg").attr("width", width).attr("height", height).close();
    heading();
    legend();
    for (size_t i = 0; i < lanes_.size(); ++i) drawLane(i);
    ticks(lanesEnd);  // over the blocks, faint, and never in the way of a pointer
    nowLine(lanesEnd);
    w_.open("g").attr("class", "notes");
    double y = lanesEnd + 24;
    for (const auto& n : notes) {
      w_.open("text").attr("x", 10).attr("y", y).Text(n).close();
      y += kLineH;
    }
    w_.close();
    return w_.finish();
  }

 private:
  struct Lane {
    std::string id, kind;
    std::vector<size_t> slots, overlays, warnings;
  };

  // For an id already known the kind is ignored, so the first call settles it.
  size_t lane(const std::string& id, const std::string& kind) {
    auto [it, added] = laneOf_.emplace(id, lanes_.size());
    if (added) lanes_.push_back(Lane{.id = id, .kind = kind, .slots = {}, .overlays = {}, .warnings = {}});
    return it->second;
  }

  // The drawn span is the opening hours, widened to every slot (yesterday's that run past
  // midnight start before today's opening) and to now; each lane gets its slots in time order,
  // its overlays and the warnings of an instant on the picture.
  void place() {
    // any tells whether t0_ and t1_ hold a span yet. Until they do, widen takes both ends as given
    // instead of comparing them with unset times.
    bool any = !pic_.open.IsZero() && !pic_.close.IsZero();
    if (any) t0_ = pic_.open, t1_ = pic_.close;
    auto widen = [&](const base::Time& a, const base::Time& b) {
      if (!any || a < t0_) t0_ = a;
      if (!any || t1_ < b) t1_ = b;
      any = true;
    };
    for (const auto& s : tl_.Slots) widen(s.Start, s.End());
    if (!any) {
      // With neither opening hours nor slots the picture covers 24 hours from the start of the day
      // that now falls in.
      t0_ = playout::dayStart(pic_.now, zone_);
      t1_ = t0_.Add(hours(24));
    }
    // Comes after the fallback: taken before it, now alone would make a span of no length.
    if (!pic_.now.IsZero()) widen(pic_.now, pic_.now);
    // Only the end is cut back. A span from 09:00 ends at 11:00 two days later at the latest, if
    // no clock change falls between.
    if (t1_ - t0_ > kMaxSpan) t1_ = t0_.Add(kMaxSpan);

    for (size_t i = 0; i < tl_.Slots.size(); ++i) {
      const auto& s = tl_.Slots[i];
      if (s.Start < t1_) lanes_[laneOf_.at(s.Output)].slots.push_back(i);
    }
    for (auto& l : lanes_) {
      // Stable, so slots that start together keep the timeline's order and the later of them is
      // painted on top.
      std::stable_sort(l.slots.begin(), l.slots.end(),
                       [&](size_t a, size_t b) { return tl_.Slots[a].Start < tl_.Slots[b].Start; });
    }
    for (size_t i = 0; i < tl_.Overlays.size(); ++i) lanes_[laneOf_.at(tl_.Overlays[i].Output)].overlays.push_back(i);
    for (size_t i = 0; i < tl_.Warnings.size(); ++i) {
      const auto& w = tl_.Warnings[i];
      // Warnings make no lanes, so the output may be unknown here or empty; hence find and not
      // at(). What is passed over here is listed by unplacedWarnings().
      auto it = laneOf_.find(w.Output);
      if (it != laneOf_.end() && onPicture(w.At)) lanes_[it->second].warnings.push_back(i);
    }
  }

  // Both ends belong to the picture, so something at the closing instant is still shown.
  bool onPicture(const base::Time& t) const { return !t.IsZero() && !(t < t0_) && !(t1_ < t); }
  // The difference is in nanoseconds, 3.6e12 to the hour: 90 minutes after t0_ lies at 170 + 1.5 ×
  // 150 = 395.
  double x(const base::Time& t) const { return kLeft + double((t - t0_).count()) / 3.6e12 * kPxPerHour; }
  // Milliseconds here, 3.6e6 to the hour: a track of 180,000 is 7.5 pixels wide.
  double width(int64_t ms) const { return double(ms) / 3.6e6 * kPxPerHour; }
  // Lanes 0, 1 and 2 begin at 104, 160 and 216.
  static double laneY(size_t i) { return kLanesTop + double(i) * (kLaneH + kLaneGap); }
  static std::string number(double v) {
    std::string s;
    svg::AppendNumber(s, v);
    return s;
  }
  std::string clock(const base::Time& t) const { return clockText(t, zone_); }

  void heading() {
    std::string h = "Day plan of " + playout::dateText(pic_.now.In(zone_)) + " \u00b7 zone " + zone_->name();
    if (!pic_.open.IsZero())
      h += " \u00b7 open " + clock(pic_.open).substr(0, 5) + "\u2013" + clock(pic_.close).substr(0, 5);
    h += " \u00b7 planned at " + base::FormatRFC3339(pic_.now.In(zone_));
    w_.open("text").attr("class", "h").attr("x", 10).attr("y", 24).Text(h).close();
  }

  void legend() {
    struct Key {
      const char* cls;
      const char* label;
    } keys[] = {{"m0", "music"},
                {"ad", "ad"},
                {"s0", "slide"},
                {"ln", "linked sound"},
                {"dk", "ducked"},
                {"x", "file not cached"},
                {"on", "on air at the plan's instant"}};
    w_.open("g").attr("class", "legend");
    double kx = 10;
    const double ky = 40;
    for (const auto& k : keys) {
      // .on is an outline without a fill, so its sample is drawn as a music block on air.
      w_.open("rect")
          .attr("class", std::string(k.cls) == "on" ? "m0 on" : k.cls)
          .attr("x", kx)
          .attr("y", ky)
          .attr("width", 14)
          .attr("height", 12)
          .close();
      w_.open("text").attr("x", kx + 19).attr("y", ky + 11).Text(k.label).close();
      // The width of the text is not measured but reckoned at 7 pixels a character. The 29 are the
      // sample's 14, a gap of 5 and 10 before the next key: "music" moves on by 29 + 35 = 64.
      kx += 29 + 7 * double(std::string_view(k.label).size());
    }
    // The samples are the very marks the lanes use; the empty tip leaves out their title, as the
    // label stands beside them.
    lateMark(kx, ky + 12, "");
    w_.open("text").attr("x", kx + 9).attr("y", ky + 11).Text("ad late").close();
    kx += 70;
    dropMark(kx, ky + 12, "");
    w_.open("text").attr("x", kx + 9).attr("y", ky + 11).Text("ad dropped").close();
    kx += 90;
    missMark(kx, ky + 12, "");
    w_.open("text").attr("x", kx + 9).attr("y", ky + 11).Text("no file").close();
    kx += 70;
    otherMark(kx, ky + 12, "");
    w_.open("text").attr("x", kx + 9).attr("y", ky + 11).Text("other warning").close();
    w_.close();
  }

  // A line at each whole hour of the store's zone; the day's first hour names its date. Stepping
  // through the instants a quarter hour apart finds them across daylight-saving changes and in
  // zones offset by a half or three quarters of an hour.
  void ticks(double lanesEnd) {
    w_.open("g").attr("class", "ticks");
    auto step = minutes(15);
    // Rounds up to a quarter hour: 10:07:30 becomes 10:08 and then 10:15. The outer remainder
    // turns a step of 15 into 0 when the time is on a quarter already.
    auto first = ceil<minutes>(t0_.Sys());
    first += (minutes(15) - first.time_since_epoch() % minutes(15)) % minutes(15);
    for (auto t = first; t <= t1_.Sys(); t += step) {
      base::Time at = base::Time::InZone(t, zone_);
      auto wall = at.Wall();
      auto tod = duration_cast<minutes>(wall - floor<days>(wall));
      // The wall clock decides, not UTC: in a zone 5:45 ahead, 14:00 is 08:15 UTC and one of the
      // quarter-hour steps meets it. When clocks go back, the repeated hour gets two lines with
      // the same label.
      if (tod.count() % 60 != 0) continue;
      double tx = x(at);
      bool midnight = tod.count() == 0;
      w_.open("line")
          .attr("class", midnight ? "day" : "tick")
          .attr("x1", tx)
          .attr("x2", tx)
          .attr("y1", kLanesTop - 22)
          .attr("y2", lanesEnd)
          .close();
      w_.open("text")
          .attr("x", tx + 2)
          .attr("y", kLanesTop - 24)
          .Text(midnight ? playout::dateText(at) : clock(at).substr(0, 5))
          .close();
    }
    w_.close();
  }

  void nowLine(double lanesEnd) {
    // An unset now has no line, nor has one that the cut of the span left outside.
    if (!onPicture(pic_.now)) return;
    double nx = x(pic_.now);
    w_.open("line")
        .attr("class", "now")
        .attr("x1", nx)
        .attr("x2", nx)
        .attr("y1", kLanesTop - 8)
        .attr("y2", lanesEnd + 6);
    w_.open("title").Text("now: " + clock(pic_.now)).close().close();
  }

  void drawLane(size_t i) {
    const Lane& l = lanes_[i];
    double y = laneY(i);
    w_.open("g").attr("class", "out");
    w_.open("rect")
        .attr("class", "lane")
        .attr("x", kLeft)
        .attr("y", y)
        .attr("width", x(t1_) - kLeft)
        .attr("height", kLaneH)
        .close();
    // The label is cut to fit left of the lane; its title keeps the whole id for viewers that show
    // titles under the pointer.
    w_.open("text").attr("class", "b").attr("x", 10).attr("y", y + 14).Text(shortText(l.id, 22));
    w_.open("title").Text(l.id).close().close();
    std::string sub = l.kind.empty() ? "" : l.kind + ", ";
    // Counts the slots this lane draws, not those left out past the end of the span.
    sub += std::to_string(l.slots.size()) + (l.slots.size() == 1 ? " slot" : " slots");
    w_.open("text").attr("x", 10).attr("y", y + 30).Text(sub).close();
    size_t music = 0, slides = 0;
    // Slots first, overlays across them, marks last, so that each stays visible over the one
    // before.
    for (size_t k : l.slots) slot(tl_.Slots[k], y, roleClass(tl_.Slots[k].Role, music, slides));
    for (size_t k : l.overlays) duck(tl_.Overlays[k], y);
    for (size_t k : l.warnings) mark(tl_.Warnings[k], y);
    w_.close();
  }

  void slot(const playout::Slot& s, double y, const char* role) {
    // Without a list of cached files no slot is called missing, and neither is one that names no
    // file.
    bool missing = pic_.cached && !s.Asset.empty() && !pic_.cached->contains(s.Asset);
    // The end is exclusive: where one slot ends and the next begins exactly at now, only the next
    // is on air.
    bool onAir = !pic_.now.IsZero() && !(pic_.now < s.Start) && pic_.now < s.End();
    std::string cls = role;
    if (missing) cls += " x";
    if (onAir) cls += " on";
    // An ad reaches over both edges of the lane: from y − 4, 44 pixels high instead of 36.
    double rise = s.Role == playout::SlotRole::Ad ? kAdRise : 0;
    w_.open("rect")
        .attr("x", x(s.Start))
        .attr("y", y - rise)
        .attr("width", width(s.DurationMS))
        .attr("height", kLaneH + 2 * rise)
        .attr("class", cls);
    // The tip becomes the block's title element, with one fact to a line; an untitled slot is
    // named by its item.
    std::string tip = s.Title.empty() ? s.ItemID : s.Title;
    tip += "\n" + clock(s.Start) + ", " + base::FormatDuration(milliseconds(s.DurationMS));
    if (s.Truncated) tip += " (cut)";
    tip += "\n" + std::string(playout::SlotRoleText(s.Role, s.RoleText)) + " item " + s.ItemID;
    if (!s.Campaign.empty()) {
      tip += "\ncampaign " + s.Campaign + ", block " + std::to_string(s.Block);
      if (s.Hard) tip += " (hard)";
    }
    if (missing) tip += "\nfile " + s.Asset + " is not cached";
    if (onAir) tip += "\non air at " + clock(pic_.now);
    w_.open("title").Text(tip).close().close();
  }

  // Covers only the lower 18 of the lane's 36 pixels, so the slot beneath keeps its upper half in
  // view and its own title within reach of the pointer.
  void duck(const playout::Overlay& o, double y) {
    w_.open("rect")
        .attr("x", x(o.Start))
        .attr("y", y + kLaneH / 2)
        .attr("width", width(o.DurationMS))
        .attr("height", kLaneH / 2)
        .attr("class", "dk");
    w_.open("title")
        .Text(std::string(playout::OverlayKindText(o.Kind, o.KindText)) + " " + clock(o.Start) + ", " +
              base::FormatDuration(milliseconds(o.DurationMS)))
        .close()
        .close();
  }

  void mark(const playout::Warning& w, double y) {
    double mx = x(w.At);
    std::string tip = w.Code + " at " + clock(w.At) + ": " + w.Detail;
    // The marks stay between 5 and 15 pixels above the lane. That clears this lane's ads, which
    // rise 4, and those of the lane above, which come down to 16. A code not named here gets the
    // general mark, so a new one shows without a change.
    if (w.Code == "ad_late")
      lateMark(mx, y - kAdRise - 1, tip);
    else if (w.Code == "ad_dropped")
      dropMark(mx, y - kAdRise - 1, tip);
    else if (w.Code == "missing_file")
      missMark(mx, y - kAdRise - 1, tip);
    else
      otherMark(mx, y - kAdRise - 1, tip);
  }

  // The marks stand on (mx, foot), 10 pixels high.
  void lateMark(double mx, double foot, const std::string& tip) {
    // A triangle standing on its tip, which points at the instant: up and left, 10 across, and
    // back.
    w_.open("path").attr("class", "late").attr("d", "M" + number(mx) + " " + number(foot) + "l-5 -10h10z");
    titled(tip);
  }
  void dropMark(double mx, double foot, const std::string& tip) {
    // A cross of two strokes: down to the right, then 8 up without drawing, then down to the left.
    w_.open("path").attr("class", "drop").attr("d", "M" + number(mx - 4) + " " + number(foot - 9) + "l8 8m0 -8l-8 8");
    titled(tip);
  }
  void missMark(double mx, double foot, const std::string& tip) {
    w_.open("rect").attr("class", "miss").attr("x", mx - 4).attr("y", foot - 9).attr("width", 8).attr("height", 8);
    titled(tip);
  }
  void otherMark(double mx, double foot, const std::string& tip) {
    w_.open("circle").attr("class", "warn").attr("cx", mx).attr("cy", foot - 5).attr("r", 4);
    titled(tip);
  }
  // Also closes the element its caller has opened, so each mark must end with this call.
  void titled(const std::string& tip) {
    if (!tip.empty()) w_.open("title").Text(tip).close();
    w_.close();
  }

  // The warnings no lane shows: of no output, or of an instant off the picture.
  std::vector<std::string> unplacedWarnings() const {
    // Relies on place() having filled the lanes' lists; a warning is known by its index in the
    // timeline.
    std::vector<bool> placed(tl_.Warnings.size());
    for (const auto& l : lanes_)
      for (size_t k : l.warnings) placed[k] = true;
    std::vector<std::string> notes;
    size_t left = 0;
    for (size_t i = 0; i < tl_.Warnings.size(); ++i) {
      if (placed[i]) continue;
      // 43 such warnings give 40 lines and then "and 3 more warnings", which makes 41 lines for
      // the height.
      if (notes.size() == kMaxNotes) {
        ++left;
        continue;
      }
      const auto& w = tl_.Warnings[i];
      std::string n = w.Code;
      if (!w.Output.empty()) n += " on " + w.Output;
      // The full date is given, unlike in the marks' tips, as the instant may lie outside the
      // drawn span.
      if (!w.At.IsZero()) n += " at " + base::FormatRFC3339(w.At.In(zone_));
      notes.push_back(n + ": " + w.Detail);
    }
    if (left > 0) notes.push_back("and " + std::to_string(left) + " more warnings");
    return notes;
  }

  const playout::Timeline& tl_;
  const DayPicture& pic_;
  const date::time_zone* zone_;
  base::Time t0_, t1_;
  std::vector<Lane> lanes_;
  std::unordered_map<std::string, size_t> laneOf_;
  svg::Writer w_;
};

}  // namespace

std::string DrawTimeline(const playout::Timeline& tl, const DayPicture& pic) { return Drawing(tl, pic).draw(); }

}  // namespace app
