#pragma once
// What the agent hands the playout engine: the input assembled from the stored manifest, the
// cache and the music on air, and the two-day build whose timeline the broadcaster plays.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/time.h"
#include "playout/records.h"

namespace date {
class time_zone;
}
namespace protocol {
struct Manifest;
}

namespace agent {

// The zone of a manifest's "timezone": "" and "UTC" give UTC, "Local" this computer's zone, and
// a name the time-zone database does not know gives UTC.
const date::time_zone* PlanZone(std::string_view name);

// The plan a rebuild takes over from.
struct Replaced {
  const playout::Timeline& timeline;          // the timeline on air
  const std::vector<playout::Play>& history;  // the History of the input it was built from
};

// The outputs a manifest plays on: its own, or the one default sound output "audio-main".
std::vector<playout::Output> PlanOutputs(const protocol::Manifest& m);

// The engine's input for the day of now. available holds the digests present in the cache;
// nullopt counts every non-empty asset as present. Of onAir (the slots playing on each output,
// whatever their role), those still running after now are kept so that a rebuild never cuts them.
// The history holds what each output played since yesterday began, so that the music after a
// kept slot keeps the repeat rules: replaced's history and its music slots that started before
// now; without a plan to replace (after a restart), the music before now of the plan the day has
// without the kept slots. Keep the input's History beside the timeline for the next rebuild.
playout::Input PlanInput(const protocol::Manifest& m, const base::Time& now, const std::vector<playout::Slot>& onAir,
                         std::optional<playout::AssetSet> available, const Replaced* replaced = nullptr);
// The same, moving the manifest's music, slides and campaigns into the input instead of copying.
playout::Input PlanInput(protocol::Manifest&& m, const base::Time& now, const std::vector<playout::Slot>& onAir,
                         std::optional<playout::AssetSet> available, const Replaced* replaced = nullptr);

// Today's timeline plus the slots and overlays of yesterday's that end after now: after
// midnight, a shop that closes late still plays the rest of yesterday's opening period. Today's
// build counts yesterday's music in its history, so the repeat rules hold across the boundary
// of a shop open around the clock; and yesterday's, when it still plays, counts the music of the
// day before it, so the night after midnight is the one planned before midnight.
// A kept slot that is not music (a spot, a slide, a linked slot) stays as it is, with the rest of
// its ad block from before, the timeline before; the output's plan goes on after them. With
// before, an ad that before had already played or kept and that the new plan would place again
// just after them (a block moved across now or behind the kept slot) is left out.
// Pass the input by std::move when it is not needed afterwards: a library is large.
playout::Timeline BuildTwoDays(playout::Input in, const base::Time& now, const playout::Timeline* before = nullptr);

}  // namespace agent
