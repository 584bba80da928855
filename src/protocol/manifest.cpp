/*
 * Reads and writes the manifest. Decoding is driven by tables: each pairs a JSON key with a
 * function that reads the value into a record's field, and tables of inner records are named by
 * those of the outer ones, up to kManifest, which DecodeManifest hands to DecodeRecord. Encoding
 * does not use the tables but builds the object key by key, partly with the ToJSON functions of
 * other sources. A new field therefore needs both a table entry and a line on the encoding side.
 */
#include "protocol/manifest.h"

#include <type_traits>

#include "base/json_stream.h"
#include "playout/records_json.h"
#include "protocol/codec.h"

namespace protocol {

namespace {

using base::json::Field;
using base::json::FieldDef;
using base::json::Fields;
using base::json::Frame;
using base::json::Member;
using playout::Campaign;
using playout::Creative;
using playout::Item;
using playout::Rendition;
using playout::Schedule;

// An enum member read as its text; a text this build does not know is kept in member K, so that
// the stored manifest keeps it. Null leaves both as they were.
template <auto M, auto K, auto Of, auto Text>
Frame* enumMember(Field& f, typename base::json::ClassOf<decltype(M)>::type& r) {
  using Kept = std::remove_cvref_t<decltype(r.*K)>;
  // Starts from the text the member now stands for, so a read that changes nothing maps back to
  // the same value and kept text.
  Kept text(Text(r.*M, r.*K));
  Frame* next = f.Read(text);
  // Uses text right after Read returns: it is a local, so the value must be complete by then and
  // no later step may write to it.
  r.*M = Of(text);
  // A known value clears the kept text, so a text left from an earlier unknown value cannot
  // linger.
  r.*K = r.*M == decltype(Of(text))::Unknown ? text : Kept();
  return next;
}

// The tables list each record's fields in the order in which the record's faults are reported.

const FieldDef<Rendition> kRenditionDefs[] = {
    {"profile", Member<&Rendition::Profile>},
    {"asset", Member<&Rendition::Asset>},
    {"orientation", Member<&Rendition::Orientation>},
    {"duration_ms", Member<&Rendition::DurationMS>},
};
const Fields<Rendition> kRendition{"rendition", kRenditionDefs};

// One table serves music, slides, emergency and the variants of creatives, so a change here
// reaches all four.
const FieldDef<Item> kItemDefs[] = {
    {"id", base::json::UniqueText<&Item::ID>},
    {"title", base::json::UniqueText<&Item::Title>},
    {"artist", Member<&Item::Artist>},
    {"lang", Member<&Item::Lang>},
    {"kind", enumMember<&Item::Kind, &Item::KindText, playout::ItemKindOf, playout::ItemKindText>},
    {"role", Member<&Item::Role>},
    {"duration_ms", Member<&Item::DurationMS>},
    {"has_audio", Member<&Item::HasAudio>},
    {"tags", Member<&Item::Tags>},
    {"weight", Member<&Item::Weight>},
    {"renditions", [](Field& f, Item& r) { return f.List(r.Renditions, kRendition, "list", "array"); }},
};
// Stands after kRendition and before kCreative because each table must be declared before another
// can name it.
const Fields<Item> kItem{"item", kItemDefs};

const FieldDef<Schedule> kScheduleDefs[] = {
    {"type", Member<&Schedule::Type>},
    {"times", Member<&Schedule::Times>},
    {"every_minutes", Member<&Schedule::EveryMinutes>},
    {"per_hour", Member<&Schedule::PerHour>},
    {"per_day", Member<&Schedule::PerDay>},
    {"from", Member<&Schedule::From>},
    {"to", Member<&Schedule::To>},
    {"days", [](Field& f, Schedule& r) { return f.Ints(r.Days); }},
    {"hard", Member<&Schedule::Hard>},
};
const Fields<Schedule> kSchedule{"schedule", kScheduleDefs};

// A creative's target is an output kind, hence the same pair of text functions as in kOutputDefs.
const FieldDef<Creative> kCreativeDefs[] = {
    {"target", enumMember<&Creative::Target, &Creative::TargetText, playout::OutputKindOf, playout::OutputKindText>},
    {"weight", Member<&Creative::Weight>},
    {"variants", [](Field& f, Creative& r) { return f.List(r.Variants, kItem, "list", "array"); }},
};
const Fields<Creative> kCreative{"creative", kCreativeDefs};

const FieldDef<Campaign> kCampaignDefs[] = {
    {"id", Member<&Campaign::ID>},
    {"advertiser", Member<&Campaign::Advertiser>},
    {"category", Member<&Campaign::Category>},
    {"priority", Member<&Campaign::Priority>},
    {"starts", Member<&Campaign::Starts>},
    {"ends", Member<&Campaign::Ends>},
    {"schedule", [](Field& f, Campaign& r) { return f.Record(r.Schedule, kSchedule); }},
    {"creatives", [](Field& f, Campaign& r) { return f.List(r.Creatives, kCreative, "list", "array"); }},
};
const Fields<Campaign> kCampaign{"campaign", kCampaignDefs};

// The codec's ToJSON and FromJSON for Output use the same seven keys; a key renamed here must be
// renamed there too. That ToJSON leaves out a zero width or height, so these keys may be missing
// in a stored manifest.
const FieldDef<Output> kOutputDefs[] = {
    {"id", Member<&Output::ID>},
    {"kind", enumMember<&Output::Kind, &Output::KindText, playout::OutputKindOf, playout::OutputKindText>},
    {"width", Member<&Output::Width>},
    {"height", Member<&Output::Height>},
    {"orientation", Member<&Output::Orientation>},
    {"max_profile", Member<&Output::MaxProfile>},
    {"video_sound_policy", Member<&Output::VideoSoundPolicy>},
};
const Fields<Output> kOutput{"output", kOutputDefs};

const FieldDef<Asset> kAssetDefs[] = {
    {"sha256", Member<&Asset::SHA256>},
    {"size", Member<&Asset::Size>},
    {"mime", Member<&Asset::MIME>},
};
const Fields<Asset> kAsset{"asset", kAssetDefs};

const FieldDef<AgentFile> kAgentFileDefs[] = {
    {"url", Member<&AgentFile::URL>},
    {"sha256", Member<&AgentFile::SHA256>},
    {"size", Member<&AgentFile::Size>},
    {"sig", Member<&AgentFile::Sig>},
};
const Fields<AgentFile> kAgentFile{"agent file", kAgentFileDefs};

// The files are keyed by free names, so they are read as a map whose values are all agent files.
const FieldDef<AgentRelease> kAgentReleaseDefs[] = {
    {"version", Member<&AgentRelease::Version>},
    {"files", [](Field& f, AgentRelease& r) { return f.Map(r.Files, kAgentFile); }},
};
const Fields<AgentRelease> kAgentRelease{"agent", kAgentReleaseDefs};

// The list is a template argument, so each use becomes a plain function without captures that fits
// a table entry, and the item lists cannot drift apart in how they are read.
template <std::vector<Item> Manifest::*M>
Frame* items(Field& f, Manifest& m) {
  return f.List(m.*M, kItem, "list", "array");
}

// The order here differs from the one EncodeManifest writes: settings and agent come first here
// but later there. Moving an entry changes which fault is reported, not what is accepted as a key.
const FieldDef<Manifest> kManifestDefs[] = {
    {"settings", [](Field& f, Manifest& m) { return f.Any(m.Settings, true); }},
    {"agent", [](Field& f, Manifest& m) { return f.Record(m.Agent, kAgentRelease); }},
    {"player_id", [](Field& f, Manifest& m) { return f.ReadUUID(m.PlayerID); }},
    {"zone_id", [](Field& f, Manifest& m) { return f.ReadUUID(m.ZoneID); }},
    {"country", Member<&Manifest::Country>},
    {"timezone", Member<&Manifest::Timezone>},
    {"outputs", [](Field& f, Manifest& m) { return f.List(m.Outputs, kOutput, "outputs", "list"); }},
    {"endpoints", Member<&Manifest::Endpoints>},
    {"music", items<&Manifest::Music>, "json: field music"},
    {"slides", items<&Manifest::Slides>, "json: field slides"},
    {"campaigns", [](Field& f, Manifest& m) { return f.List(m.Campaigns, kCampaign, "list", "array"); },
     "json: field campaigns"},
    {"emergency", items<&Manifest::Emergency>, "json: field emergency"},
    {"assets", [](Field& f, Manifest& m) { return f.List(m.Assets, kAsset, "assets", "list"); }},
};
const Fields<Manifest> kManifest{"manifest", kManifestDefs};

}  // namespace

base::Result<Manifest> DecodeManifest(std::string_view body) {
  // One text per distinct value: a content ID is named by a rendition and by the asset list, and
  // kinds, roles, profiles and tags repeat on every item.
  base::TextPool pool;
  // Declared after the pool and so destroyed before it; swapping the two would leave the scope
  // without a living pool.
  base::TextPool::Scope scope(pool);
  return base::json::DecodeRecord(body, kManifest, false);
}

std::string EncodeManifest(const Manifest& m) {
  OJson o = OJson::object();
  o["player_id"] = m.PlayerID.String();
  // A missing zone is written as null instead of being left out, so the key is present either way.
  if (m.ZoneID) {
    o["zone_id"] = m.ZoneID->String();
  } else {
    o["zone_id"] = nullptr;
  }
  o["country"] = m.Country;
  o["timezone"] = m.Timezone;
  // Null settings go out as {}, which keeps the member an object for whoever reads it.
  o["settings"] = m.Settings.IsNull() ? OJson::object() : m.Settings.Value();
  o["outputs"] = EncodeList(m.Outputs);
  o["endpoints"] = m.Endpoints;
  o["music"] = playout::ToJSON(m.Music);
  o["slides"] = playout::ToJSON(m.Slides);
  o["campaigns"] = playout::ToJSON(m.Campaigns);
  o["emergency"] = playout::ToJSON(m.Emergency);
  o["assets"] = EncodeList(m.Assets);
  // Left out when there is no release, unlike zone_id, which goes out as null.
  if (m.Agent) o["agent"] = ToJSON(*m.Agent);
  // Writes compact JSON without line breaks. The library's dump throws on text that is not valid
  // UTF-8, so callers can see an exception here, not only a result.
  return o.dump();
}

}  // namespace protocol
