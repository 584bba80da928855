/*
 * Turns the wire types into JSON objects and back. Each ToJSON adds keys in a fixed order, with
 * small helpers that leave out empty optional values. Each FromJSON first checks the shape through
 * object, then reads field by field into the caller's record and returns the first fault in field
 * order. A missing key keeps what the record held, so defaults come from the record passed in.
 * After a fault the record may be partly filled and should be dropped.
 */
#include "protocol/codec.h"

namespace protocol {

using base::Ok;
using base::Status;
using base::json::Read;

namespace {

// The caller decides what counts as present, because zero means "not given" for a width but is a
// real value for other numbers.
template <class T>
void putIf(OJson& o, const char* key, const T& v, bool present) {
  if (present) o[key] = v;
}

void putText(OJson& o, const char* key, const std::string& v) { putIf(o, key, v, !v.empty()); }

void putAny(OJson& o, const char* key, const base::AnyJSON& v) {
  if (!v.IsNull()) o[key] = v.Value();
}

Status object(const Json& j, std::string_view what) { return base::json::ExpectObject(j, what); }

}  // namespace

// Reads the field as text first, so a value of the wrong type fails there, before any parsing. An
// empty text leaves out as it was, and a text that is no UUID gives an error naming the field.
Status ReadUUID(const Json& obj, std::string_view key, base::UUID& out) {
  std::string s;
  if (auto st = Read(obj, key, s); !st) return st;
  if (s.empty()) return Ok();
  auto u = base::UUID::Parse(s);
  if (!u) return u.error().Wrap("json: field " + std::string(key));
  out = *u;
  return Ok();
}

// An empty text does not reset the optional: a value it already held stays.
Status ReadUUID(const Json& obj, std::string_view key, std::optional<base::UUID>& out) {
  std::string s;
  if (auto st = Read(obj, key, s); !st) return st;
  if (s.empty()) return Ok();
  auto u = base::UUID::Parse(s);
  if (!u) return u.error().Wrap("json: field " + std::string(key));
  out = *u;
  return Ok();
}

// Takes any JSON type as it is. A parent that is no object counts as one without the key and gives
// no error.
Status ReadAny(const Json& obj, std::string_view key, base::AnyJSON& out) {
  if (!obj.is_object()) return Ok();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  out = base::AnyJSON(*it);
  return Ok();
}

namespace {
// Free-form members that the tables type as objects.
Status readObject(const Json& obj, std::string_view key, base::AnyJSON& out) {
  // Refuses texts, numbers and lists but lets a missing or null member through to ReadAny, which
  // leaves out unchanged.
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && !it->is_null() && !it->is_object()) return base::json::TypeError(*it, key, "object");
  }
  return ReadAny(obj, key, out);
}
}  // namespace

OJson ToJSON(const Output& v) {
  OJson o = OJson::object();
  o["id"] = v.ID;
  // KindText is written when the kind has no text of its own, so a kind unknown here goes out as
  // it came in.
  o["kind"] = playout::OutputKindText(v.Kind, v.KindText);
  putIf(o, "width", v.Width, v.Width != 0);
  putIf(o, "height", v.Height, v.Height != 0);
  putText(o, "orientation", v.Orientation);
  putText(o, "max_profile", v.MaxProfile);
  o["video_sound_policy"] = v.VideoSoundPolicy;
  return o;
}

Status FromJSON(const Json& j, Output& out) {
  if (auto st = object(j, "output"); !st) return st;
  // Starts from the current text so that a missing "kind" key maps back to the same Kind and
  // KindText below.
  std::string kind(playout::OutputKindText(out.Kind, out.KindText));
  // A braced list runs its reads from left to right, and all of them run before any result is
  // looked at. The kind is thus settled even when another field is faulty, and the first fault in
  // this order is returned.
  const auto read = {Read(j, "id", out.ID),
                     Read(j, "kind", kind),
                     Read(j, "width", out.Width),
                     Read(j, "height", out.Height),
                     Read(j, "orientation", out.Orientation),
                     Read(j, "max_profile", out.MaxProfile),
                     Read(j, "video_sound_policy", out.VideoSoundPolicy)};
  out.Kind = playout::OutputKindOf(kind);
  // The text is kept only for an unknown kind; for a known one it is cleared, so that no stale
  // text stays beside it.
  out.KindText = out.Kind == playout::OutputKind::Unknown ? kind : "";
  for (const auto& st : read) {
    if (!st) return st;
  }
  return Ok();
}

OJson ToJSON(const Asset& v) {
  OJson o = OJson::object();
  o["sha256"] = v.SHA256;
  o["size"] = v.Size;
  o["mime"] = v.MIME;
  return o;
}

// Unlike the list form used for Output, this stops at the first fault, and later fields are not
// touched.
Status FromJSON(const Json& j, Asset& out) {
  if (auto st = object(j, "asset"); !st) return st;
  if (auto st = Read(j, "sha256", out.SHA256); !st) return st;
  if (auto st = Read(j, "size", out.Size); !st) return st;
  if (auto st = Read(j, "mime", out.MIME); !st) return st;
  return Ok();
}

OJson ToJSON(const AgentFile& v) {
  OJson o = OJson::object();
  o["url"] = v.URL;
  o["sha256"] = v.SHA256;
  o["size"] = v.Size;
  o["sig"] = v.Sig;
  return o;
}

Status FromJSON(const Json& j, AgentFile& out) {
  if (auto st = object(j, "agent file"); !st) return st;
  // All four reads run while the list is built; the loop only picks the first fault among them.
  for (auto st :
       {Read(j, "url", out.URL), Read(j, "sha256", out.SHA256), Read(j, "size", out.Size), Read(j, "sig", out.Sig)}) {
    if (!st) return st;
  }
  return Ok();
}

OJson ToJSON(const AgentRelease& v) {
  OJson o = OJson::object();
  o["version"] = v.Version;
  OJson files = OJson::object();
  for (const auto& [k, f] : v.Files) files[k] = ToJSON(f);
  // Written even without entries, so the key "files" is present in each encoded release.
  o["files"] = std::move(files);
  return o;
}

Status FromJSON(const Json& j, AgentRelease& out) {
  if (auto st = object(j, "agent"); !st) return st;
  if (auto st = Read(j, "version", out.Version); !st) return st;
  auto it = j.is_object() ? j.find("files") : j.end();
  if (it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::json::TypeError(*it, "files", "object");
    // Filled apart and moved in at the end: a fault in one file leaves out.Files as it was, and a
    // good object replaces the old entries instead of merging with them.
    std::map<std::string, AgentFile> files;
    for (auto f = it->begin(); f != it->end(); ++f) {
      AgentFile af;
      if (auto st = FromJSON(f.value(), af); !st) return st;
      files[f.key()] = std::move(af);
    }
    out.Files = std::move(files);
  }
  return Ok();
}

OJson ToJSON(const Message& v) {
  OJson o = OJson::object();
  o["t"] = v.T;
  putText(o, "version", v.Version);
  putAny(o, "capabilities", v.Capabilities);
  putAny(o, "status", v.Status);
  // Optional members go out only when set, so a message carries just the keys that its sender
  // filled in.
  if (v.CmdID) o["cmd_id"] = v.CmdID->String();
  putText(o, "name", v.Name);
  putAny(o, "args", v.Args);
  // Tests whether the optional is set, not its value: an answer of false is written as "ok":
  // false, and only an unset one is left out.
  if (v.OK) o["ok"] = *v.OK;
  // Result is tested with IsEmpty and not, like the other free-form members, through putAny with
  // IsNull; keep the two tests apart when changing either.
  if (!v.Result.IsEmpty()) o["result"] = v.Result.Value();
  return o;
}

Status FromJSON(const Json& j, Message& out) {
  if (auto st = object(j, "message"); !st) return st;
  if (auto st = Read(j, "t", out.T); !st) return st;
  if (auto st = Read(j, "version", out.Version); !st) return st;
  if (auto st = readObject(j, "capabilities", out.Capabilities); !st) return st;
  if (auto st = readObject(j, "status", out.Status); !st) return st;
  if (auto st = ReadUUID(j, "cmd_id", out.CmdID); !st) return st;
  if (auto st = Read(j, "name", out.Name); !st) return st;
  if (auto st = readObject(j, "args", out.Args); !st) return st;
  if (auto st = readObject(j, "result", out.Result); !st) return st;
  auto it = j.is_object() ? j.find("ok") : j.end();
  if (it != j.end() && !it->is_null()) {
    // Only a real JSON bool is taken; 0, 1 or "true" are type errors. A null leaves OK unset if it
    // was unset.
    if (!it->is_boolean()) return base::json::TypeError(*it, "ok", "bool");
    out.OK = it->get<bool>();
  }
  return Ok();
}

OJson ToJSON(const PlayEvent& v) {
  OJson o = OJson::object();
  o["event_id"] = v.EventID.String();
  o["output_id"] = v.OutputID;
  // Item and campaign are left out when unset, while the played time and the two flags below are
  // written even when zero or false.
  if (v.ItemID) o["item_id"] = v.ItemID->String();
  if (v.CampaignID) o["campaign_id"] = v.CampaignID->String();
  putText(o, "asset", v.Asset);
  putText(o, "lang", v.Lang);
  o["role"] = v.Role;
  o["started_at"] = base::FormatRFC3339Nano(v.StartedAt);
  o["played_ms"] = v.PlayedMS;
  o["result"] = v.Result;
  o["with_sound"] = v.WithSound;
  o["clock_ok"] = v.ClockOK;
  return o;
}

Status FromJSON(const Json& j, PlayEvent& out) {
  if (auto st = object(j, "play event"); !st) return st;
  // All twelve fields are read before the first fault is returned, so the record can hold values
  // from after the faulty field.
  for (auto st :
       {ReadUUID(j, "event_id", out.EventID), Read(j, "output_id", out.OutputID), ReadUUID(j, "item_id", out.ItemID),
        ReadUUID(j, "campaign_id", out.CampaignID), Read(j, "asset", out.Asset), Read(j, "lang", out.Lang),
        Read(j, "role", out.Role), Read(j, "started_at", out.StartedAt), Read(j, "played_ms", out.PlayedMS),
        Read(j, "result", out.Result), Read(j, "with_sound", out.WithSound), Read(j, "clock_ok", out.ClockOK)}) {
    if (!st) return st;
  }
  return Ok();
}

OJson ToJSON(const PairStartRequest& v) {
  OJson o = OJson::object();
  // Written without a test for null, so the key is present in each request.
  o["device_info"] = v.DeviceInfo.Value();
  return o;
}

Status FromJSON(const Json& j, PairStartRequest& out) {
  if (auto st = object(j, "pair start request"); !st) return st;
  return readObject(j, "device_info", out.DeviceInfo);
}

OJson ToJSON(const PairStart& v) {
  OJson o = OJson::object();
  o["pairing_id"] = v.PairingID;
  o["code"] = v.Code;
  o["poll_secret"] = v.PollSecret;
  o["expires_in"] = v.ExpiresIn;
  return o;
}

Status FromJSON(const Json& j, PairStart& out) {
  if (auto st = object(j, "pair start"); !st) return st;
  if (auto st = Read(j, "pairing_id", out.PairingID); !st) return st;
  if (auto st = Read(j, "code", out.Code); !st) return st;
  if (auto st = Read(j, "poll_secret", out.PollSecret); !st) return st;
  if (auto st = Read(j, "expires_in", out.ExpiresIn); !st) return st;
  return Ok();
}

OJson ToJSON(const PairPollRequest& v) {
  OJson o = OJson::object();
  o["pairing_id"] = v.PairingID;
  o["poll_secret"] = v.PollSecret;
  return o;
}

Status FromJSON(const Json& j, PairPollRequest& out) {
  if (auto st = object(j, "pair poll request"); !st) return st;
  if (auto st = Read(j, "pairing_id", out.PairingID); !st) return st;
  if (auto st = Read(j, "poll_secret", out.PollSecret); !st) return st;
  return Ok();
}

OJson ToJSON(const PairPoll& v) {
  OJson o = OJson::object();
  o["status"] = v.Status;
  o["device_token"] = v.DeviceToken;
  o["player_id"] = v.PlayerID;
  // An unset list goes out as null and a set but empty one as [], so the receiver can tell the two
  // apart.
  if (v.Endpoints) {
    o["endpoints"] = *v.Endpoints;
  } else {
    o["endpoints"] = nullptr;
  }
  return o;
}

Status FromJSON(const Json& j, PairPoll& out) {
  if (auto st = object(j, "pair poll"); !st) return st;
  for (auto st :
       {Read(j, "status", out.Status), Read(j, "device_token", out.DeviceToken), Read(j, "player_id", out.PlayerID)}) {
    if (!st) return st;
  }
  auto it = j.is_object() ? j.find("endpoints") : j.end();
  if (it != j.end() && !it->is_null()) {
    // Read into a local list first, so Endpoints becomes set only when the whole list is good.
    // Null leaves it as it was, while [] sets an empty list.
    std::vector<std::string> eps;
    if (auto st = Read(j, "endpoints", eps); !st) return st;
    out.Endpoints = std::move(eps);
  }
  return Ok();
}

OJson ToJSON(const TimeAnswer& v) {
  OJson o = OJson::object();
  o["now"] = base::FormatRFC3339Nano(v.Now);
  return o;
}

Status FromJSON(const Json& j, TimeAnswer& out) {
  if (auto st = object(j, "time"); !st) return st;
  return Read(j, "now", out.Now);
}

OJson ToJSON(const PlaylogAnswer& v) {
  OJson o = OJson::object();
  // Both lists are written even when empty.
  o["accepted"] = v.Accepted;
  o["rejected"] = v.Rejected;
  return o;
}

Status FromJSON(const Json& j, PlaylogAnswer& out) {
  if (auto st = object(j, "playlog answer"); !st) return st;
  if (auto st = Read(j, "accepted", out.Accepted); !st) return st;
  if (auto st = Read(j, "rejected", out.Rejected); !st) return st;
  // The play-log queue is keyed by canonical IDs; accept the other standard forms too.
  for (auto* list : {&out.Accepted, &out.Rejected}) {
    for (auto& id : *list) {
      // An ID that does not parse stays as it came and is no error, so one odd entry does not cost
      // the rest of the answer.
      if (auto u = base::UUID::Parse(id)) id = u->String();
    }
  }
  return Ok();
}

}  // namespace protocol
