/*
 * Turns the playout records into JSON and back, and builds a Config from the manifest's settings.
 * Each record decoder fills a local copy field by field, stops at the first bad field and moves
 * the copy into the caller's object at the end, so a failed decode leaves that object as it was.
 * Nested records and lists go through readField, which picks the FromJSON overload of the member's
 * type, while enums go through readEnum, which keeps texts it does not know. The encoders mirror
 * this with writeList and the XText functions, and leave out a field only where its absence
 * decodes to the same value. ConfigFromSettings works by other rules: it cannot fail, and a
 * setting it cannot use leaves the default standing.
 */
#include "playout/records_json.h"

#include <cmath>
#include <limits>

#include "base/json.h"

namespace playout {

using base::Status;
using base::json::Json;
using base::json::OJson;
using base::json::Read;
using base::json::TypeError;

namespace {

// The zero instant travels as 0001-01-01T00:00:00Z, which ParseRFC3339 reads back as the zero
// instant (a count of nanoseconds cannot hold year 1).
Status readTime(const Json& obj, std::string_view key, Time& out) { return Read(obj, key, out); }

// Strict list of integers: one bad element fails the whole list and leaves out unchanged. Absent
// or null also leaves out unchanged, while an empty array clears it.
Status readInts(const Json& obj, std::string_view key, std::vector<int64_t>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return TypeError(*it, key, "[]int");
  std::vector<int64_t> r;
  for (const auto& e : *it) {
    int64_t v = 0;
    // Read looks a value up by key in an object, so each bare element is wrapped under a throwaway
    // key to get the same integer rules as an ordinary field. The error is then raised again with
    // the real key, because "v" would mean nothing to whoever reads it.
    Json wrap = Json::object({{"v", e}});
    if (auto st = Read(wrap, "v", v); !st) return TypeError(e, key, "int");
    r.push_back(v);
  }
  out = std::move(r);
  return base::Ok();
}

// A duration travels as a plain count of nanoseconds, so 800 ms is 800000000. The count starts
// from the present value of out, which therefore survives an absent key.
Status readDuration(const Json& obj, std::string_view key, Duration& out) {
  int64_t ns = out.count();
  if (auto st = Read(obj, key, ns); !st) return st;
  out = Duration(ns);
  return base::Ok();
}

using base::json::DecodeList;

// An enum member read as its text; a text this build does not know is kept in `kept`. Absent or
// null leaves both as they were.
template <class E, class K>
Status readEnum(const Json& obj, std::string_view key, E& out, K& kept, E (*of)(std::string_view),
                std::string_view (*text)(E, std::string_view)) {
  // Starting from the text of the current value lets an absent key pass through the conversion
  // below and come back as the same enum and kept text.
  std::string t(text(out, kept));
  if (auto st = Read(obj, key, t); !st) return st;
  out = of(t);
  // The kept text is filled for Unknown alone and cleared for a known value. The records compare
  // all their members, so a stale text here would make two otherwise equal records differ.
  kept = out == E::Unknown ? K(t) : K();
  return base::Ok();
}

// For members that are records or lists of records; the type of out selects the FromJSON overload.
// An absent or null member keeps the default it has in the fresh local record.
template <class T>
Status readField(const Json& obj, std::string_view key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  return FromJSON(*it, out);
}

// Decoding starts from the zero value; null keeps it.
Status object(const Json& j, std::string_view what) { return base::json::ExpectObject(j, what); }

// Starts from an explicit array because a default-constructed JSON value is null, and an empty
// list has to encode as [].
template <class T>
OJson writeList(const std::vector<T>& v) {
  OJson a = OJson::array();
  for (const auto& e : v) a.push_back(ToJSON(e));
  return a;
}

// Serves both std::string and base::SharedText lists; the conversion to string_view is what the
// two have in common.
template <class S>
OJson strings(const std::vector<S>& v) {
  OJson a = OJson::array();
  for (const auto& s : v) a.push_back(std::string_view(s));
  return a;
}

// Keeps fractions of a second, so an instant finer than a second is not cut when written.
std::string timeText(const Time& t) { return base::FormatRFC3339Nano(t); }

}  // namespace

// Null succeeds without touching out, so a caller that reuses an object keeps its old content;
// pass a fresh one to get zero values. The same holds for the other record decoders below.
Status FromJSON(const Json& j, Rendition& out) {
  if (auto st = object(j, "rendition"); !st) return st;
  if (j.is_null()) return base::Ok();
  Rendition r;
  if (auto st = Read(j, "profile", r.Profile); !st) return st;
  if (auto st = Read(j, "asset", r.Asset); !st) return st;
  if (auto st = Read(j, "orientation", r.Orientation); !st) return st;
  if (auto st = Read(j, "duration_ms", r.DurationMS); !st) return st;
  out = std::move(r);
  return base::Ok();
}

// A bad rendition fails the whole item. The weight is stored as given, with 0 for a missing one;
// counting values below 1 as 1 is left to the reader of the record, so that the number written
// back is the one received.
Status FromJSON(const Json& j, Item& out) {
  if (auto st = object(j, "item"); !st) return st;
  if (j.is_null()) return base::Ok();
  Item r;
  if (auto st = Read(j, "id", r.ID); !st) return st;
  if (auto st = Read(j, "title", r.Title); !st) return st;
  if (auto st = Read(j, "artist", r.Artist); !st) return st;
  if (auto st = Read(j, "lang", r.Lang); !st) return st;
  if (auto st = readEnum(j, "kind", r.Kind, r.KindText, ItemKindOf, ItemKindText); !st) return st;
  if (auto st = Read(j, "role", r.Role); !st) return st;
  if (auto st = Read(j, "duration_ms", r.DurationMS); !st) return st;
  if (auto st = Read(j, "has_audio", r.HasAudio); !st) return st;
  if (auto st = Read(j, "tags", r.Tags); !st) return st;
  if (auto st = Read(j, "weight", r.Weight); !st) return st;
  if (auto st = readField(j, "renditions", r.Renditions); !st) return st;
  out = std::move(r);
  return base::Ok();
}

// Checks JSON types but not meaning: the type text, the times and the weekday numbers are stored
// as they come. Missing days leave the list empty, which stands for every day.
Status FromJSON(const Json& j, Schedule& out) {
  if (auto st = object(j, "schedule"); !st) return st;
  if (j.is_null()) return base::Ok();
  Schedule r;
  if (auto st = Read(j, "type", r.Type); !st) return st;
  if (auto st = Read(j, "times", r.Times); !st) return st;
  if (auto st = Read(j, "every_minutes", r.EveryMinutes); !st) return st;
  if (auto st = Read(j, "per_hour", r.PerHour); !st) return st;
  if (auto st = Read(j, "per_day", r.PerDay); !st) return st;
  if (auto st = Read(j, "from", r.From); !st) return st;
  if (auto st = Read(j, "to", r.To); !st) return st;
  if (auto st = readInts(j, "days", r.Days); !st) return st;
  if (auto st = Read(j, "hard", r.Hard); !st) return st;
  out = std::move(r);
  return base::Ok();
}

Status FromJSON(const Json& j, Creative& out) {
  if (auto st = object(j, "creative"); !st) return st;
  if (j.is_null()) return base::Ok();
  Creative r;
  // A creative's target shares its enum with the kind of an output, hence the OutputKind
  // conversions here.
  if (auto st = readEnum(j, "target", r.Target, r.TargetText, OutputKindOf, OutputKindText); !st) return st;
  if (auto st = Read(j, "weight", r.Weight); !st) return st;
  if (auto st = readField(j, "variants", r.Variants); !st) return st;
  out = std::move(r);
  return base::Ok();
}

Status FromJSON(const Json& j, Campaign& out) {
  if (auto st = object(j, "campaign"); !st) return st;
  if (j.is_null()) return base::Ok();
  Campaign r;
  if (auto st = Read(j, "id", r.ID); !st) return st;
  if (auto st = Read(j, "advertiser", r.Advertiser); !st) return st;
  if (auto st = Read(j, "category", r.Category); !st) return st;
  if (auto st = Read(j, "priority", r.Priority); !st) return st;
  // A missing start or end stays the zero instant, which means unbounded on that side.
  if (auto st = readTime(j, "starts", r.Starts); !st) return st;
  if (auto st = readTime(j, "ends", r.Ends); !st) return st;
  if (auto st = readField(j, "schedule", r.Schedule); !st) return st;
  if (auto st = readField(j, "creatives", r.Creatives); !st) return st;
  out = std::move(r);
  return base::Ok();
}

Status FromJSON(const Json& j, Daypart& out) {
  if (auto st = object(j, "daypart"); !st) return st;
  if (j.is_null()) return base::Ok();
  Daypart r;
  if (auto st = Read(j, "from", r.From); !st) return st;
  if (auto st = Read(j, "to", r.To); !st) return st;
  if (auto st = Read(j, "tags", r.Tags); !st) return st;
  if (auto st = Read(j, "boost", r.Boost); !st) return st;
  out = std::move(r);
  return base::Ok();
}

// Missing fields get the zero values of LanguagePolicy itself, an Unknown mode and no pause, not
// the PrimaryOnly and 800 ms that Config sets for its own policy.
Status FromJSON(const Json& j, LanguagePolicy& out) {
  if (auto st = object(j, "language policy"); !st) return st;
  if (j.is_null()) return base::Ok();
  LanguagePolicy r;
  if (auto st = Read(j, "primary", r.Primary); !st) return st;
  if (auto st = Read(j, "extra", r.Extra); !st) return st;
  if (auto st = readEnum(j, "mode", r.Mode, r.ModeText, LanguageModeOf, LanguageModeText); !st) return st;
  if (auto st = readDuration(j, "pause_between", r.PauseBetween); !st) return st;
  out = std::move(r);
  return base::Ok();
}

Status FromJSON(const Json& j, Output& out) {
  if (auto st = object(j, "output"); !st) return st;
  if (j.is_null()) return base::Ok();
  Output r;
  if (auto st = Read(j, "id", r.ID); !st) return st;
  if (auto st = readEnum(j, "kind", r.Kind, r.KindText, OutputKindOf, OutputKindText); !st) return st;
  if (auto st = Read(j, "orientation", r.Orientation); !st) return st;
  if (auto st = Read(j, "max_profile", r.MaxProfile); !st) return st;
  if (auto st = Read(j, "video_sound_policy", r.VideoSoundPolicy); !st) return st;
  out = std::move(r);
  return base::Ok();
}

Status FromJSON(const Json& j, Slot& out) {
  if (auto st = object(j, "slot"); !st) return st;
  if (j.is_null()) return base::Ok();
  Slot r;
  // A slot without "linked_to" is unlinked (-1), never linked to the first slot.
  if (auto st = readTime(j, "start", r.Start); !st) return st;
  if (auto st = Read(j, "duration_ms", r.DurationMS); !st) return st;
  if (auto st = Read(j, "output", r.Output); !st) return st;
  if (auto st = readEnum(j, "role", r.Role, r.RoleText, SlotRoleOf, SlotRoleText); !st) return st;
  if (auto st = Read(j, "item_id", r.ItemID); !st) return st;
  if (auto st = Read(j, "title", r.Title); !st) return st;
  if (auto st = Read(j, "lang", r.Lang); !st) return st;
  if (auto st = Read(j, "profile", r.Profile); !st) return st;
  if (auto st = Read(j, "asset", r.Asset); !st) return st;
  if (auto st = Read(j, "campaign", r.Campaign); !st) return st;
  if (auto st = Read(j, "block", r.Block); !st) return st;
  if (auto st = Read(j, "hard", r.Hard); !st) return st;
  if (auto st = Read(j, "truncated", r.Truncated); !st) return st;
  if (auto st = Read(j, "linked_to", r.LinkedTo); !st) return st;
  out = std::move(r);
  return base::Ok();
}

// Cause is taken as it is; nothing here can check it against the slots, since the overlay is
// decoded without them.
Status FromJSON(const Json& j, Overlay& out) {
  if (auto st = object(j, "overlay"); !st) return st;
  if (j.is_null()) return base::Ok();
  Overlay r;
  if (auto st = Read(j, "output", r.Output); !st) return st;
  if (auto st = readEnum(j, "kind", r.Kind, r.KindText, OverlayKindOf, OverlayKindText); !st) return st;
  if (auto st = readTime(j, "start", r.Start); !st) return st;
  if (auto st = Read(j, "duration_ms", r.DurationMS); !st) return st;
  if (auto st = Read(j, "cause", r.Cause); !st) return st;
  out = std::move(r);
  return base::Ok();
}

Status FromJSON(const Json& j, Warning& out) {
  if (auto st = object(j, "warning"); !st) return st;
  if (j.is_null()) return base::Ok();
  Warning r;
  if (auto st = Read(j, "code", r.Code); !st) return st;
  if (auto st = readTime(j, "at", r.At); !st) return st;
  if (auto st = Read(j, "output", r.Output); !st) return st;
  if (auto st = Read(j, "detail", r.Detail); !st) return st;
  out = std::move(r);
  return base::Ok();
}

// Overlay causes and slot links are positions in the slot list. Code that drops or reorders slots
// after decoding has to renumber both.
Status FromJSON(const Json& j, Timeline& out) {
  if (auto st = object(j, "timeline"); !st) return st;
  if (j.is_null()) return base::Ok();
  Timeline r;
  if (auto st = readField(j, "slots", r.Slots); !st) return st;
  if (auto st = readField(j, "overlays", r.Overlays); !st) return st;
  if (auto st = readField(j, "warnings", r.Warnings); !st) return st;
  out = std::move(r);
  return base::Ok();
}

// A play without an output keeps an empty one, and so counts on every output.
Status FromJSON(const Json& j, Play& out) {
  if (auto st = object(j, "play"); !st) return st;
  if (j.is_null()) return base::Ok();
  Play r;
  if (auto st = Read(j, "item_id", r.ItemID); !st) return st;
  if (auto st = Read(j, "artist", r.Artist); !st) return st;
  if (auto st = readTime(j, "at", r.At); !st) return st;
  if (auto st = Read(j, "output", r.Output); !st) return st;
  out = std::move(r);
  return base::Ok();
}

// The header only forward-declares the JSON type, so the shared template is used here, behind one
// plain overload per list type. A new record that appears in a list needs its own overload here
// and in the header, or readField will not compile for it.
Status FromJSON(const Json& j, std::vector<Rendition>& out) { return DecodeList(j, out); }
Status FromJSON(const Json& j, std::vector<Item>& out) { return DecodeList(j, out); }
Status FromJSON(const Json& j, std::vector<Creative>& out) { return DecodeList(j, out); }
Status FromJSON(const Json& j, std::vector<Campaign>& out) { return DecodeList(j, out); }
Status FromJSON(const Json& j, std::vector<Daypart>& out) { return DecodeList(j, out); }
Status FromJSON(const Json& j, std::vector<Output>& out) { return DecodeList(j, out); }
Status FromJSON(const Json& j, std::vector<Slot>& out) { return DecodeList(j, out); }
Status FromJSON(const Json& j, std::vector<Overlay>& out) { return DecodeList(j, out); }
Status FromJSON(const Json& j, std::vector<Warning>& out) { return DecodeList(j, out); }
Status FromJSON(const Json& j, std::vector<Play>& out) { return DecodeList(j, out); }

// The ordered JSON type keeps keys in the order they are first assigned, so the order of these
// statements is the order in the output. Moving a line changes the encoded text, here and in the
// encoders below.
OJson ToJSON(const Rendition& v) {
  OJson j = OJson::object();
  j["profile"] = v.Profile;
  j["asset"] = v.Asset;
  j["orientation"] = v.Orientation;
  j["duration_ms"] = v.DurationMS;
  return j;
}

OJson ToJSON(const Item& v) {
  OJson j = OJson::object();
  j["id"] = v.ID;
  j["title"] = v.Title;
  // The fields written under a condition are those whose zero value a missing key gives back, so
  // leaving them out loses nothing.
  if (!v.Artist.empty()) j["artist"] = v.Artist;
  if (!v.Lang.empty()) j["lang"] = v.Lang;
  // An Unknown kind writes its kept text: a received "hologram" is stored as Unknown with KindText
  // "hologram" and goes out as "hologram" again.
  j["kind"] = ItemKindText(v.Kind, v.KindText);
  j["role"] = v.Role;
  j["duration_ms"] = v.DurationMS;
  if (v.HasAudio) j["has_audio"] = true;
  if (!v.Tags.empty()) j["tags"] = strings(v.Tags);
  if (v.Weight != 0) j["weight"] = v.Weight;
  j["renditions"] = writeList(v.Renditions);
  return j;
}

OJson ToJSON(const Schedule& v) {
  OJson j = OJson::object();
  j["type"] = v.Type;
  if (!v.Times.empty()) j["times"] = strings(v.Times);
  if (v.EveryMinutes != 0) j["every_minutes"] = v.EveryMinutes;
  if (v.PerHour != 0) j["per_hour"] = v.PerHour;
  if (v.PerDay != 0) j["per_day"] = v.PerDay;
  if (!v.From.empty()) j["from"] = v.From;
  if (!v.To.empty()) j["to"] = v.To;
  // An empty list is left out and reads back as empty, so it still means every day. The loop is
  // written out because strings() handles text lists only.
  if (!v.Days.empty()) {
    OJson a = OJson::array();
    for (auto d : v.Days) a.push_back(d);
    j["days"] = std::move(a);
  }
  if (v.Hard) j["hard"] = true;
  return j;
}

OJson ToJSON(const Creative& v) {
  OJson j = OJson::object();
  j["target"] = OutputKindText(v.Target, v.TargetText);
  if (v.Weight != 0) j["weight"] = v.Weight;
  j["variants"] = writeList(v.Variants);
  return j;
}

OJson ToJSON(const Campaign& v) {
  OJson j = OJson::object();
  j["id"] = v.ID;
  j["advertiser"] = v.Advertiser;
  if (!v.Category.empty()) j["category"] = v.Category;
  if (v.Priority != 0) j["priority"] = v.Priority;
  // An unbounded side is left out rather than written as the zero instant; both forms decode to
  // the same value.
  if (!v.Starts.IsZero()) j["starts"] = timeText(v.Starts);
  if (!v.Ends.IsZero()) j["ends"] = timeText(v.Ends);
  j["schedule"] = ToJSON(v.Schedule);
  j["creatives"] = writeList(v.Creatives);
  return j;
}

OJson ToJSON(const Daypart& v) {
  OJson j = OJson::object();
  j["from"] = v.From;
  j["to"] = v.To;
  // Written even when empty, unlike the tags of an item, so a daypart has all four keys every
  // time.
  j["tags"] = strings(v.Tags);
  j["boost"] = v.Boost;
  return j;
}

OJson ToJSON(const LanguagePolicy& v) {
  OJson j = OJson::object();
  j["primary"] = v.Primary;
  if (!v.Extra.empty()) j["extra"] = strings(v.Extra);
  j["mode"] = LanguageModeText(v.Mode, v.ModeText);
  // Nanoseconds, the counterpart of readDuration. The setting language.pause_between_ms carries
  // the same quantity in milliseconds, so the two numbers are not interchangeable.
  j["pause_between"] = int64_t(v.PauseBetween.count());
  return j;
}

OJson ToJSON(const Output& v) {
  OJson j = OJson::object();
  j["id"] = v.ID;
  j["kind"] = OutputKindText(v.Kind, v.KindText);
  if (!v.Orientation.empty()) j["orientation"] = v.Orientation;
  if (!v.MaxProfile.empty()) j["max_profile"] = v.MaxProfile;
  if (!v.VideoSoundPolicy.empty()) j["video_sound_policy"] = v.VideoSoundPolicy;
  return j;
}

// Start, duration, output, role and link are present in every encoded slot; the rest appear when
// they differ from their zero value.
OJson ToJSON(const Slot& v) {
  OJson j = OJson::object();
  j["start"] = timeText(v.Start);
  j["duration_ms"] = v.DurationMS;
  j["output"] = v.Output;
  j["role"] = SlotRoleText(v.Role, v.RoleText);
  if (!v.ItemID.empty()) j["item_id"] = v.ItemID;
  if (!v.Title.empty()) j["title"] = v.Title;
  if (!v.Lang.empty()) j["lang"] = v.Lang;
  if (!v.Profile.empty()) j["profile"] = v.Profile;
  if (!v.Asset.empty()) j["asset"] = v.Asset;
  if (!v.Campaign.empty()) j["campaign"] = v.Campaign;
  if (v.Block != 0) j["block"] = v.Block;
  if (v.Hard) j["hard"] = true;
  if (v.Truncated) j["truncated"] = true;
  // Written even for an unlinked slot, as -1. Zero is a real position, so this field cannot follow
  // the rule of leaving out zeros.
  j["linked_to"] = v.LinkedTo;
  return j;
}

OJson ToJSON(const Overlay& v) {
  OJson j = OJson::object();
  j["output"] = v.Output;
  j["kind"] = OverlayKindText(v.Kind, v.KindText);
  j["start"] = timeText(v.Start);
  j["duration_ms"] = v.DurationMS;
  // Zero names the first slot, so it is written like any other index.
  j["cause"] = v.Cause;
  return j;
}

OJson ToJSON(const Warning& v) {
  OJson j = OJson::object();
  j["code"] = v.Code;
  j["at"] = timeText(v.At);
  if (!v.Output.empty()) j["output"] = v.Output;
  if (!v.Detail.empty()) j["detail"] = v.Detail;
  return j;
}

// Slots are written in vector order, which keeps the positions held in linked_to and cause valid
// for the reader.
OJson ToJSON(const Timeline& v) {
  OJson j = OJson::object();
  j["slots"] = writeList(v.Slots);
  j["overlays"] = writeList(v.Overlays);
  j["warnings"] = writeList(v.Warnings);
  return j;
}

OJson ToJSON(const Play& v) {
  OJson j = OJson::object();
  j["item_id"] = v.ItemID;
  // The artist is written even when empty, unlike in an item; only the output is optional here.
  j["artist"] = v.Artist;
  j["at"] = timeText(v.At);
  if (!v.Output.empty()) j["output"] = v.Output;
  return j;
}

// These make writeList, which is local to this file, available to callers for each list type.
OJson ToJSON(const std::vector<Rendition>& v) { return writeList(v); }
OJson ToJSON(const std::vector<Item>& v) { return writeList(v); }
OJson ToJSON(const std::vector<Creative>& v) { return writeList(v); }
OJson ToJSON(const std::vector<Campaign>& v) { return writeList(v); }
OJson ToJSON(const std::vector<Daypart>& v) { return writeList(v); }
OJson ToJSON(const std::vector<Output>& v) { return writeList(v); }
OJson ToJSON(const std::vector<Slot>& v) { return writeList(v); }
OJson ToJSON(const std::vector<Overlay>& v) { return writeList(v); }
OJson ToJSON(const std::vector<Warning>& v) { return writeList(v); }
OJson ToJSON(const std::vector<Play>& v) { return writeList(v); }

// ---- settings ----

namespace {

// Keys are flat: "hours.open" is one key containing a dot, not a path into nested objects. The
// result points into s, so it is valid only while s lives unchanged. A key holding null yields a
// pointer to that null, which the type checks of the callers then turn away.
const Json* setting(const Json& s, const char* key) {
  if (!s.is_object()) return nullptr;
  auto it = s.find(key);
  return it == s.end() ? nullptr : &*it;
}

// An empty string counts as missing, so a blank setting cannot wipe out a default.
void readString(const Json& s, const char* key, std::string& out) {
  const Json* v = setting(s, key);
  if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) out = v->get<std::string>();
}

// Numbers are truncated toward zero before the unit is applied; values beyond the range of a
// duration saturate instead of wrapping.
void readNumber(const Json& s, const char* key, Duration unit, Duration& out) {
  const Json* v = setting(s, key);
  // Text such as "6" is not a number here and keeps the default. An explicit 0 is a number and
  // does replace it, which is how max_ad_block_s can ask for no limit.
  if (!v || !v->is_number()) return;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  long double n;
  if (v->is_number_float()) {
    double f = v->get<double>();
    // NaN compares false with both limits below and would reach the integer conversion, which is
    // undefined for it. Infinities may go on, as they saturate.
    if (std::isnan(f)) return;
    // Truncating before the unit is applied means 1.5 hours becomes 1 hour, not 90 minutes, and
    // -1.5 becomes -1.
    n = std::trunc(static_cast<long double>(f));
  } else if (v->is_number_unsigned()) {
    // Unsigned values need their own branch: one above the int64_t maximum would turn negative if
    // read as signed, and saturate at the wrong end.
    n = static_cast<long double>(v->get<uint64_t>());
  } else {
    n = static_cast<long double>(v->get<int64_t>());
  }
  // This product only decides the range. It is taken in floating point because the integer product
  // could overflow. With hours as the unit, 2562047 still fits in 64 bits of nanoseconds, while
  // 2562048 passes the maximum and saturates.
  long double ns = n * static_cast<long double>(unit.count());
  if (ns >= static_cast<long double>(kMax)) {
    out = Duration(kMax);
  } else if (ns <= static_cast<long double>(kMin)) {
    out = Duration(kMin);
  } else {
    // The value is whole and in range by now, so the multiplication is repeated in integers to get
    // an exact count free of floating-point rounding.
    out = Duration(static_cast<int64_t>(n) * unit.count());
  }
}

}  // namespace

// Each setting is judged alone, so one bad value does not disturb the others. MusicQuota and
// MusicExclude are not read from the settings and stay empty in the result.
Config ConfigFromSettings(const Json& settings) {
  using namespace std::chrono;
  Config c;
  readString(settings, "hours.open", c.Open);
  readString(settings, "hours.close", c.Close);
  readNumber(settings, "rotation.track_repeat_hours", hours(1), c.TrackRepeat);
  readNumber(settings, "rotation.artist_repeat_minutes", minutes(1), c.ArtistRepeat);
  readNumber(settings, "rotation.soft_slot_tolerance_s", seconds(1), c.SoftTolerance);
  readNumber(settings, "rotation.max_ad_block_s", seconds(1), c.MaxAdBlock);
  readNumber(settings, "display.image_duration_s", seconds(1), c.ImageDuration);
  readString(settings, "language.primary", c.Language.Primary);
  // Beginning with the text of the default mode makes a missing or unusable setting convert
  // straight back to PrimaryOnly.
  std::string mode(LanguageModeText(c.Language.Mode, c.Language.ModeText));
  readString(settings, "language.mode", mode);
  c.Language.Mode = LanguageModeOf(mode);
  // Same rule as in readEnum: the text is kept for an Unknown mode and is empty otherwise.
  c.Language.ModeText = c.Language.Mode == LanguageMode::Unknown ? mode : "";
  readNumber(settings, "language.pause_between_ms", milliseconds(1), c.Language.PauseBetween);
  // Entries that are not strings are skipped one by one instead of discarding the list: ["de", 5,
  // "fr"] gives "de" and "fr". Order and duplicates are kept.
  if (const Json* extra = setting(settings, "language.extra"); extra && extra->is_array()) {
    for (const auto& e : *extra)
      if (e.is_string()) c.Language.Extra.push_back(e.get<std::string>());
  }
  return c;
}

}  // namespace playout
