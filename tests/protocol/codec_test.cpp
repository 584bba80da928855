/*
 * Pins the JSON exchanged in the protocol: messages, play events, outputs, pairing, releases and
 * playlog answers. Encode is compared with exact text, which fixes key order and the choice
 * between leaving a key out and writing it empty. Decode returns either a value or an error, so
 * each test asserts success before it looks inside. A wrong type is an error, while unknown keys
 * pass.
 */
#include "protocol/codec.h"

#include <gtest/gtest.h>

namespace protocol {
namespace {

// The result is dereferenced unchecked, so the text must be a valid UUID.
base::UUID uuid(std::string_view s) { return *base::UUID::Parse(s); }

TEST(MessageJSON, EncodesOptionalKeysOnlyWhenSet) {
  Message ack;
  ack.T = "ack";
  ack.CmdID = uuid("0A1B2C3D-0000-4000-8000-00000000000F");
  // OK has three states: unset writes no key, while false is written, as a refused command must
  // still be answered.
  ack.OK = false;
  // An empty object counts as no result and is dropped, unlike the object with a volume below.
  ack.Result = base::AnyJSON(OJson::object());

  Message ackWithResult = ack;
  ackWithResult.OK = true;
  ackWithResult.Result = base::AnyJSON(OJson{{"volume", 40}});

  Message hello;
  hello.T = "hello";
  hello.Version = "0.1.2";
  hello.Capabilities = base::AnyJSON(OJson{{"outputs", OJson::array()}, {"codecs", OJson::array()}});

  Message heartbeat;
  heartbeat.T = "heartbeat";
  // The keys are put in as b, then a, so sorting them would show up in the text.
  heartbeat.Status = base::AnyJSON(OJson{{"b", 1}, {"a", 2}});

  struct Case {
    const char* name;
    Message msg;
    const char* want;
  } cases[] = {
      {"ack false keeps ok, drops empty result", ack,
       R"({"t":"ack","cmd_id":"0a1b2c3d-0000-4000-8000-00000000000f","ok":false})"},
      {"ack with result", ackWithResult,
       R"({"t":"ack","cmd_id":"0a1b2c3d-0000-4000-8000-00000000000f","ok":true,"result":{"volume":40}})"},
      {"hello", hello, R"({"t":"hello","version":"0.1.2","capabilities":{"outputs":[],"codecs":[]}})"},
      {"heartbeat keeps the status's own key order", heartbeat, R"({"t":"heartbeat","status":{"b":1,"a":2}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.msg), c.want) << c.name;
}

TEST(MessageJSON, DecodesCommandsStrictly) {
  // The braces and capitals of the ID are accepted, and it is written back plain and in lower
  // case.
  auto cmd = Decode<Message>(
      R"({"t":"cmd","cmd_id":"{6F1C1B8E-4A5E-4C55-9F57-1A2B3C4D5E6F}","name":"set_volume","args":{"volume":30},"extra":1})");
  ASSERT_TRUE(cmd) << cmd.error().Text();
  EXPECT_EQ(cmd->T, "cmd");
  ASSERT_TRUE(cmd->CmdID);
  EXPECT_EQ(cmd->CmdID->String(), "6f1c1b8e-4a5e-4c55-9f57-1a2b3c4d5e6f");
  EXPECT_EQ(cmd->Args.Value()["volume"], 30);
  EXPECT_FALSE(cmd->OK);

  // A null reads like a missing key, so OK stays unset and does not become false.
  auto nulls = Decode<Message>(R"({"t":"manifest","cmd_id":null,"args":null,"ok":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->CmdID);
  EXPECT_TRUE(nulls->Args.IsNull());
  EXPECT_FALSE(nulls->OK);

  // Args must be an object, the ID must parse and the root must be an object. The last text is cut
  // off before its closing brace.
  for (const char* bad : {R"({"t":1})", R"({"t":"ack","ok":"yes"})", R"({"t":"cmd","args":[1]})",
                          R"({"t":"cmd","cmd_id":"not-a-uuid"})", R"([])", R"({"t":"cmd")"}) {
    EXPECT_FALSE(Decode<Message>(bad)) << bad;
  }
}

TEST(PlayEventJSON, WritesTableOrderAndRoundTrips) {
  PlayEvent e;
  e.EventID = uuid("11111111-2222-4333-8444-555555555555");
  e.OutputID = "main";
  e.Role = "music";
  e.StartedAt = *base::ParseRFC3339("2024-03-01T10:00:00.5+02:00");
  e.PlayedMS = 1500;
  e.Result = "complete";
  e.WithSound = true;
  // clock_ok is written even when false, whereas the unset item, asset and language leave no key.
  // The start keeps its half second and its own offset.
  EXPECT_EQ(Encode(e), R"({"event_id":"11111111-2222-4333-8444-555555555555","output_id":"main","role":"music",)"
                       R"("started_at":"2024-03-01T10:00:00.5+02:00","played_ms":1500,"result":"complete",)"
                       R"("with_sound":true,"clock_ok":false})");

  e.ItemID = uuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  e.Asset = std::string(64, 'a');
  e.Lang = "uk";
  auto back = Decode<PlayEvent>(Encode(e));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, e);
}

TEST(OutputJSON, AlwaysWritesVideoSoundPolicy) {
  Output o;
  o.ID = "screen";
  o.Kind = playout::OutputKind::Display;
  // The sound policy is written even when empty, while the size and the profile limit appear only
  // once set.
  EXPECT_EQ(Encode(o), R"({"id":"screen","kind":"display","video_sound_policy":""})");
  o.Width = 1920;
  o.Height = 1080;
  o.MaxProfile = "video-1080p";
  EXPECT_EQ(
      Encode(o),
      R"({"id":"screen","kind":"display","width":1920,"height":1080,"max_profile":"video-1080p","video_sound_policy":""})");
  EXPECT_FALSE(Decode<Output>(R"({"id":"a","width":"wide"})"));
  EXPECT_FALSE(Decode<Output>(R"({"id":"a","width":1.5})"));
}

TEST(PairingJSON, EndpointsNullOrList) {
  auto none = Decode<PairPoll>(R"({"status":"paired","device_token":"t","player_id":"p","endpoints":null})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Endpoints);
  // Missing endpoints are written as null and not left out, so the key is there in either case.
  EXPECT_EQ(Encode(*none), R"({"status":"paired","device_token":"t","player_id":"p","endpoints":null})");

  auto some = Decode<PairPoll>(R"({"status":"paired","endpoints":["wss://a/agent/ws"]})");
  ASSERT_TRUE(some);
  ASSERT_TRUE(some->Endpoints);
  EXPECT_EQ(*some->Endpoints, std::vector<std::string>{"wss://a/agent/ws"});

  EXPECT_FALSE(Decode<PairPoll>(R"({"status":"paired","endpoints":"wss://a"})"));
  EXPECT_FALSE(Decode<PairStart>(R"({"code":123456})"));
}

TEST(AgentReleaseJSON, RoundTripsFiles) {
  AgentRelease r;
  r.Version = "1.2.3";
  r.Files["linux-amd64"] = AgentFile{"https://x/agent", std::string(64, 'b'), 1234, "c2ln"};
  auto back = Decode<AgentRelease>(Encode(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  // Files are keyed by platform, so a list is refused even when it is empty.
  EXPECT_FALSE(Decode<AgentRelease>(R"({"version":"1","files":[]})"));
  EXPECT_FALSE(Decode<AgentRelease>(R"({"version":"1","files":{"linux-amd64":{"size":"big"}}})"));
}

TEST(PlaylogAnswerJSON, CanonicalisesEventIDs) {
  // Capitals and the urn:uuid: prefix are normalised away, so the IDs compare equal as text to
  // those written by Encode. A text that is no UUID, such as "odd", is kept as it came and does
  // not fail the answer.
  auto a = Decode<PlaylogAnswer>(
      R"({"accepted":["AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE","odd"],"rejected":["urn:uuid:11111111-2222-4333-8444-555555555555"]})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Accepted, (std::vector<std::string>{"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", "odd"}));
  EXPECT_EQ(a->Rejected, std::vector<std::string>{"11111111-2222-4333-8444-555555555555"});
}

}  // namespace
}  // namespace protocol
