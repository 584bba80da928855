#pragma once
// The records of the playout engine: what the server describes (items, campaigns, dayparts,
// outputs), the settings it reads (Config), the input of Build and the Timeline it returns.
// JSON forms live in playout/records_json.h so that this header stays light.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/crypto.h"
#include "base/shared_text.h"
#include "base/time.h"

namespace date {
class time_zone;
}

namespace playout {

using base::Time;
using Duration = std::chrono::nanoseconds;

// The closed sets of texts the engine reads are enums inside; the text lives only at the JSON
// edge. A text this build does not know reads as Unknown, and a record keeps it beside the enum
// (the *Text member) so that a manifest from a newer server is stored and planned as it came.
// Each XText(value, kept) gives the text of value, or kept for Unknown.

enum class ItemKind { Unknown, Audio, Video, Image };
std::string_view ItemKindText(ItemKind kind, std::string_view kept = {});
ItemKind ItemKindOf(std::string_view text);

// Also the target of an ad creative.
enum class OutputKind { Unknown, Audio, Display };
std::string_view OutputKindText(OutputKind kind, std::string_view kept = {});
OutputKind OutputKindOf(std::string_view text);

// Emergency marks the agent's own plays from the emergency pool, never the engine's.
enum class SlotRole { Unknown, Music, Ad, Slide, Linked, Emergency };
std::string_view SlotRoleText(SlotRole role, std::string_view kept = {});
SlotRole SlotRoleOf(std::string_view text);

// Unknown plays as PrimaryOnly.
enum class LanguageMode { Unknown, PrimaryOnly, Sequence, Alternate };
std::string_view LanguageModeText(LanguageMode mode, std::string_view kept = {});
LanguageMode LanguageModeOf(std::string_view text);

enum class OverlayKind { Unknown, Duck };
std::string_view OverlayKindText(OverlayKind kind, std::string_view kept = {});
OverlayKind OverlayKindOf(std::string_view text);

// One encoded file of an item.
struct Rendition {
  base::SharedText Profile;
  base::SharedText Asset;  // content ID in the cache; empty means no file
  base::SharedText Orientation;
  int64_t DurationMS = 0;  // 0 or less: not given

  bool operator==(const Rendition&) const = default;
};

// One playable thing: a music track, a slide, an ad variant or an emergency item.
// Its texts are shared: a manifest holds tens of thousands of items, the plan copies them.
struct Item {
  base::SharedText ID;
  base::SharedText Title;
  base::SharedText Artist;
  base::SharedText Lang;
  ItemKind Kind = ItemKind::Unknown;
  base::SharedText KindText;  // the text of an Unknown kind
  base::SharedText Role;      // carried, not read by the engine
  int64_t DurationMS = 0;
  bool HasAudio = false;
  std::vector<base::SharedText> Tags;
  int64_t Weight = 0;  // below 1 counts as 1
  std::vector<Rendition> Renditions;

  bool operator==(const Item&) const = default;
};

struct Schedule {
  std::string Type;  // "fixed", "every", "per_hour", "per_day"
  std::vector<std::string> Times;
  int64_t EveryMinutes = 0;
  int64_t PerHour = 0;
  int64_t PerDay = 0;
  std::string From;
  std::string To;
  std::vector<int64_t> Days;  // ISO weekdays; empty means every day
  bool Hard = false;

  bool operator==(const Schedule&) const = default;
};

struct Creative {
  OutputKind Target = OutputKind::Unknown;
  std::string TargetText;  // the text of an Unknown target
  int64_t Weight = 0;
  std::vector<Item> Variants;

  bool operator==(const Creative&) const = default;
};

struct Campaign {
  std::string ID;
  std::string Advertiser;
  std::string Category;
  int64_t Priority = 0;
  Time Starts;  // zero: unbounded
  Time Ends;    // exclusive; zero: unbounded
  playout::Schedule Schedule;
  std::vector<Creative> Creatives;

  bool operator==(const Campaign&) const = default;
};

struct Daypart {
  std::string From;  // HH:MM, inclusive
  std::string To;    // HH:MM, exclusive
  std::vector<std::string> Tags;
  double Boost = 0;

  bool operator==(const Daypart&) const = default;
};

struct LanguagePolicy {
  std::string Primary;
  std::vector<std::string> Extra;
  LanguageMode Mode = LanguageMode::Unknown;
  std::string ModeText;  // the text of an Unknown mode
  Duration PauseBetween{0};

  bool operator==(const LanguagePolicy&) const = default;
};

struct Output {
  std::string ID;
  OutputKind Kind = OutputKind::Unknown;
  std::string KindText;  // the text of an Unknown kind
  std::string Orientation;
  std::string MaxProfile;
  std::string VideoSoundPolicy;  // "duck_music", "replace_music"

  bool operator==(const Output&) const = default;
};

// One scheduled play on one output.
struct Slot {
  Time Start;
  int64_t DurationMS = 0;
  std::string Output;
  SlotRole Role = SlotRole::Unknown;
  std::string RoleText;  // the text of an Unknown role
  std::string ItemID;
  std::string Title;
  std::string Lang;
  std::string Profile;
  std::string Asset;
  std::string Campaign;
  int64_t Block = 0;
  bool Hard = false;
  bool Truncated = false;
  int64_t LinkedTo = -1;

  Time End() const { return Start.Add(std::chrono::milliseconds(DurationMS)); }
  bool operator==(const Slot&) const = default;
};

// A volume effect on an audio output.
struct Overlay {
  std::string Output;
  OverlayKind Kind = OverlayKind::Unknown;
  std::string KindText;  // the text of an Unknown kind
  Time Start;
  int64_t DurationMS = 0;
  int64_t Cause = 0;  // index in Slots of the display slot causing it

  bool operator==(const Overlay&) const = default;
};

struct Warning {
  std::string Code;
  Time At;
  std::string Output;
  std::string Detail;

  bool operator==(const Warning&) const = default;
};

struct Timeline {
  std::vector<Slot> Slots;
  std::vector<Overlay> Overlays;
  std::vector<Warning> Warnings;

  bool operator==(const Timeline&) const = default;
};

// One entry of the play history.
struct Play {
  std::string ItemID;
  std::string Artist;
  Time At;
  std::string Output;  // the output it played on; empty: it counts on every output

  bool operator==(const Play&) const = default;
};

// Playout settings, derived from the manifest's settings (ConfigFromSettings in records_json.h).
struct Config {
  std::string Open = "08:00";
  std::string Close = "22:00";
  Duration TrackRepeat = std::chrono::hours(6);
  Duration ArtistRepeat = std::chrono::minutes(30);
  Duration SoftTolerance = std::chrono::seconds(180);
  Duration MaxAdBlock = std::chrono::seconds(120);  // 0: no limit
  Duration ImageDuration = std::chrono::seconds(10);
  LanguagePolicy Language{.Primary = "",
                          .Extra = {},
                          .Mode = LanguageMode::PrimaryOnly,
                          .ModeText = "",
                          .PauseBetween = std::chrono::milliseconds(800)};
  std::map<std::string, double> MusicQuota;  // language -> share of each clock hour's music
  std::vector<std::string> MusicExclude;

  bool operator==(const Config&) const = default;
};

// Everything Build needs. Build never changes it.
// The content IDs a plan may use: the cache's digests, or names as given.
class AssetSet {
 public:
  AssetSet() = default;
  // The cache's digests, sorted: a rebuild asks about 40,000 files without a text for each.
  explicit AssetSet(std::vector<base::ContentDigest> sorted) : digests_(std::move(sorted)) {}
  AssetSet(std::unordered_set<std::string> names) : names_(std::move(names)) {}  // NOLINT(google-explicit-constructor)

  bool contains(std::string_view id) const;
  friend bool operator==(const AssetSet&, const AssetSet&) = default;

 private:
  std::vector<base::ContentDigest> digests_;
  std::unordered_set<std::string> names_;
};

struct Input {
  Time Day;                                   // any instant of the wanted day, judged in Location
  const date::time_zone* Location = nullptr;  // null: UTC
  uint64_t Seed = 0;
  playout::Config Config;
  std::vector<playout::Output> Outputs;
  std::vector<Item> Music;
  std::vector<Daypart> Dayparts;
  std::vector<Item> Slides;
  std::vector<Campaign> Campaigns;
  // Digests present in the cache; absent means every non-empty asset counts as present.
  std::optional<AssetSet> Available;  // null: every asset counts as present
  // Plays before this build. A play counts for the choices after its start only, so the plays
  // of the day's own past leave a plan that already holds them unchanged.
  std::vector<Play> History;
  std::vector<Slot> Keep;  // plays under way that a rebuild must not cut
};

// Whether the shop is open at now, and until when (zero instant when closed).
struct OpenState {
  bool Open = false;
  Time ClosesAt;
};
OpenState OpenAt(const date::time_zone* location, const Time& now, const Config& config);

// 64-bit FNV-1a of the text; the agent seeds each player from its player ID.
uint64_t SeedFor(std::string_view text);

// The day's timeline; never fails, problems become warnings.
Timeline Build(const Input& in);

}  // namespace playout
