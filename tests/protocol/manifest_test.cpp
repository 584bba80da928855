/*
 * Decodes hand-written manifests and checks single fields, then feeds the encoder's output back to
 * the decoder to show that the compared parts survive the trip. The cases are a document with most
 * parts filled, kinds that map to Unknown, and documents that are wrongly typed or cut off.
 * Accepted results are checked for success before their fields are read.
 */
#include "protocol/manifest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace protocol {
namespace {

TEST(ManifestJSON, DecodesEveryPartAndRoundTrips) {
  auto m = DecodeManifest(R"({
    "player_id":"6F1C1B8E-4A5E-4C55-9F57-1A2B3C4D5E6F","zone_id":null,"country":"UA","timezone":"Europe/Kyiv",
    "settings":{"audio.volume":55,"hours.open":"09:00"},
    "outputs":[{"id":"main","kind":"audio","video_sound_policy":""}],
    "endpoints":["wss://s/agent/ws"],
    "music":[{"id":"m1","kind":"audio","renditions":[{"profile":"audio-128k","asset":"aa","duration_ms":1000}]}],
    "campaigns":[{"id":"c1","advertiser":"x","schedule":{"type":"fixed","times":["10:00"]},"creatives":[]}],
    "assets":[{"sha256":"aa","size":10,"mime":"audio/mpeg"}],
    "agent":{"version":"2.0.0","files":{"linux-amd64":{"url":"https://s/a","sha256":"bb","size":1,"sig":"c2ln"}}},
    "unknown":{"ignored":true}})");
  ASSERT_TRUE(m) << m.error().Text();
  // The ID went in with capitals and String() gives it back in lower case.
  EXPECT_EQ(m->PlayerID.String(), "6f1c1b8e-4a5e-4c55-9f57-1a2b3c4d5e6f");
  // A null ID is no error; it leaves an ID that tests as false.
  EXPECT_FALSE(m->ZoneID);
  EXPECT_EQ(m->Settings.Value()["audio.volume"], 55);
  ASSERT_EQ(m->Music.size(), 1u);
  EXPECT_EQ(m->Music[0].Renditions[0].DurationMS, 1000);
  ASSERT_EQ(m->Campaigns.size(), 1u);
  EXPECT_EQ(m->Campaigns[0].Schedule.Times, std::vector<std::string>{"10:00"});
  ASSERT_TRUE(m->Agent);
  EXPECT_EQ(m->Agent->Files.at("linux-amd64").URL, "https://s/a");
  EXPECT_TRUE(m->Slides.empty());

  // The second decode reads the encoder's text, not the first document, so a field lost by either
  // side makes the parts below differ.
  auto back = DecodeManifest(EncodeManifest(*m));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Music, m->Music);
  EXPECT_EQ(back->Campaigns, m->Campaigns);
  EXPECT_EQ(back->Settings, m->Settings);
  EXPECT_EQ(back->Agent, m->Agent);
}

// Kinds a newer server sends are unknown to this build but stored as they came.
TEST(ManifestJSON, UnknownKindsAreStoredAsTheyCame) {
  auto m = DecodeManifest(R"({"outputs":[{"id":"h","kind":"hologram"},{"id":"a","kind":"audio"}],
    "music":[{"id":"m1","kind":"smell","renditions":[]}],
    "campaigns":[{"id":"c1","creatives":[{"target":"hologram","variants":[]}]}]})");
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->Outputs.size(), 2u);
  // Unknown alone does not say which word came in, so the record must keep the word for the
  // encoder to write back.
  EXPECT_EQ(m->Outputs[0].Kind, playout::OutputKind::Unknown);
  EXPECT_EQ(m->Outputs[1].Kind, playout::OutputKind::Audio);
  EXPECT_EQ(m->Music.at(0).Kind, playout::ItemKind::Unknown);
  EXPECT_EQ(m->Campaigns.at(0).Creatives.at(0).Target, playout::OutputKind::Unknown);
  // Parsing the encoded text with nlohmann shows the words themselves; a changed word would still
  // decode to Unknown.
  auto j = nlohmann::json::parse(EncodeManifest(*m));
  EXPECT_EQ(j["outputs"][0]["kind"], "hologram");
  EXPECT_EQ(j["outputs"][1]["kind"], "audio");
  EXPECT_EQ(j["music"][0]["kind"], "smell");
  EXPECT_EQ(j["campaigns"][0]["creatives"][0]["target"], "hologram");
  auto back = DecodeManifest(j.dump());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Outputs, m->Outputs);
  EXPECT_EQ(back->Music, m->Music);
  EXPECT_EQ(back->Campaigns, m->Campaigns);
}

TEST(ManifestJSON, WrongTypesFailTheDocument) {
  // Each document has one fault: a value of the wrong type, a malformed ID or text that ends too
  // early. One bad element deep in a list is enough to refuse the whole manifest.
  for (const char* bad : {
           R"([])",
           R"({"player_id":42})",
           R"({"zone_id":"nope"})",
           R"({"settings":[]})",
           R"({"outputs":{}})",
           R"({"endpoints":[1]})",
           R"({"music":[{"id":"m","renditions":{}}]})",
           R"({"campaigns":[{"id":"c","schedule":{"per_hour":"2"}}]})",
           R"({"emergency":"none"})",
           R"({"assets":[{"size":"10"}]})",
           R"({"agent":[]})",
           R"({"music":[)",
       }) {
    EXPECT_FALSE(DecodeManifest(bad)) << bad;
  }
  // Missing keys and nulls are zero values.
  auto empty = DecodeManifest(R"({"music":null,"settings":null,"agent":null})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Music.empty());
  EXPECT_TRUE(empty->Settings.IsNull());
  // Agent is optional: null leaves it empty instead of giving a release with blank fields.
  EXPECT_FALSE(empty->Agent);
}

}  // namespace
}  // namespace protocol
