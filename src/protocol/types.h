#pragma once
// Wire types of the server link, without their JSON forms (see protocol/codec.h).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/any_json.h"
#include "base/shared_text.h"
#include "base/time.h"
#include "base/uuid.h"
#include "playout/records.h"

namespace protocol {

// One sound or screen output of the manifest.
struct Output {
  std::string ID;
  playout::OutputKind Kind = playout::OutputKind::Unknown;
  std::string KindText;  // the text of an Unknown kind, stored and shown as it came
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Orientation;
  std::string MaxProfile;
  std::string VideoSoundPolicy;  // always written
  friend bool operator==(const Output&, const Output&) = default;
};

// A media file the manifest refers to; its texts are shared with the renditions that name it.
struct Asset {
  base::SharedText SHA256;
  int64_t Size = 0;
  base::SharedText MIME;
  friend bool operator==(const Asset&, const Asset&) = default;
};

// One build of a release for one platform.
struct AgentFile {
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;
  std::string Sig;  // Base64 of a 64-byte Ed25519 signature
  friend bool operator==(const AgentFile&, const AgentFile&) = default;
};

// The release this player should run; Files is keyed by platform ("linux-amd64", "windows-amd64").
struct AgentRelease {
  std::string Version;
  std::map<std::string, AgentFile> Files;
  friend bool operator==(const AgentRelease&, const AgentRelease&) = default;
};

// One command-channel frame, in either direction.
struct Message {
  std::string T;  // "hello", "heartbeat", "ack", "manifest", "cmd"
  std::string Version;
  base::AnyJSON Capabilities;
  base::AnyJSON Status;
  std::optional<base::UUID> CmdID;
  std::string Name;
  base::AnyJSON Args;
  std::optional<bool> OK;  // written whenever set, false included
  base::AnyJSON Result;    // left out when empty
};

// One play-log record.
struct PlayEvent {
  base::UUID EventID;
  std::string OutputID;
  std::optional<base::UUID> ItemID;
  std::optional<base::UUID> CampaignID;
  std::string Asset;
  std::string Lang;
  std::string Role;
  base::Time StartedAt;
  int64_t PlayedMS = 0;
  std::string Result;
  bool WithSound = false;
  bool ClockOK = false;
  friend bool operator==(const PlayEvent&, const PlayEvent&) = default;
};

struct PairStartRequest {
  base::AnyJSON DeviceInfo;
};

// The answer to a pairing start.
struct PairStart {
  std::string PairingID;
  std::string Code;
  std::string PollSecret;
  int64_t ExpiresIn = 0;  // seconds
};

struct PairPollRequest {
  std::string PairingID;
  std::string PollSecret;
};

// The answer to a pairing poll; Status is "paired" once an administrator entered the code.
struct PairPoll {
  std::string Status;
  std::string DeviceToken;
  std::string PlayerID;
  // Absent when the answer had no list (stored as JSON null).
  std::optional<std::vector<std::string>> Endpoints;
};

struct TimeAnswer {
  base::Time Now;
};

struct PlaylogAnswer {
  std::vector<std::string> Accepted;
  std::vector<std::string> Rejected;
};

}  // namespace protocol
