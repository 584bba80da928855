/*
 * Checks the typed store facade against a real state database in a temporary directory. Values go
 * in through the facade's setters and are read back twice: as raw text under their keys, which
 * pins the stored format, and through the getters, which pins the parsing. Damage goes the other
 * way, with bad text written straight to the database and read through the facade. The getters
 * have two layers: the outer result says whether the read worked, the inner one whether a usable
 * value was there.
 */
#include "agent/store.h"

#include <gtest/gtest.h>

#include <memory>

#include "state/sqlite.h"
#include "state/state.h"
#include "support/helpers.h"

namespace {

using namespace std::chrono_literals;

// A test makes its own facade over db_, so db_ must outlive it; the facade is a local of the test
// body and is gone before TearDown closes the database.
class StoreFacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = state::OpenState(tmp_.path());
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    db_ = std::move(*s);
  }
  // After a failed open in SetUp, db_ is still null here.
  void TearDown() override {
    if (db_) (void)db_->Close();
  }
  std::string raw(std::string_view key) {
    auto v = db_->Get(key);
    return v && *v ? **v : "<none>";
  }

  // Declared before db_, so it is destroyed after it and the directory outlives the database
  // object.
  testutil::TempDir tmp_{"store"};
  std::unique_ptr<state::State> db_;
};

// Each value is written in the form the other tasks and older versions read, under its key.
TEST_F(StoreFacadeTest, ValuesAreStoredInTheirFixedForms) {
  agent::Store st(*db_);
  ASSERT_TRUE(st.SetIdentity("tok", "player", std::nullopt));
  EXPECT_EQ(raw("device_token"), "tok");
  EXPECT_EQ(raw("player_id"), "player");
  // No endpoints is stored as the JSON text null, not as a missing key.
  EXPECT_EQ(raw("endpoints"), "null");
  ASSERT_TRUE(st.SetEndpoints({"wss://a/agent/ws"}));
  EXPECT_EQ(raw("endpoints"), R"(["wss://a/agent/ws"])");
  ASSERT_TRUE(st.SetManifest("{\"x\":1}", "\"v1\""));
  EXPECT_EQ(raw("manifest"), "{\"x\":1}");
  EXPECT_EQ(raw("manifest_etag"), "\"v1\"");

  // The quarter second and the +03:00 offset show that the text keeps the fraction and zone as
  // given instead of turning them into UTC.
  auto at = *base::ParseRFC3339("2024-06-10T12:00:00.25+03:00");
  ASSERT_TRUE(st.SetClockOffset(agent::Clock{-1500ms, at}));
  EXPECT_EQ(raw("clock_offset"), R"({"offset_ms":-1500,"measured_at":"2024-06-10T12:00:00.25+03:00"})");
  ASSERT_TRUE(st.SetGCAt(at));
  EXPECT_EQ(raw("gc_at"), "2024-06-10T12:00:00.25+03:00");
  // The empty second field leaves no key in the JSON.
  ASSERT_TRUE(st.SetEmergency({{"e1", "", std::string(64, 'e'), 5000}}));
  EXPECT_EQ(raw("emergency"), R"([{"item_id":"e1","asset":")" + std::string(64, 'e') + R"(","duration_ms":5000}])");
  ASSERT_TRUE(st.SetVolume("audio-1", 70));
  EXPECT_EQ(raw("volume.audio-1"), "70");
  ASSERT_TRUE(st.SetAudioDevice("audio-1", "alsa/hw:1"));
  EXPECT_EQ(raw("audio_device.audio-1"), "alsa/hw:1");

  // And read back.
  EXPECT_EQ(*st.DeviceToken(), "tok");
  EXPECT_EQ(*st.ManifestETag(), "\"v1\"");
  auto clock = st.ClockOffset();
  ASSERT_TRUE(clock && *clock);
  EXPECT_EQ((*clock)->offset, -1500ms);
  EXPECT_EQ((*clock)->measuredAt, at);
  EXPECT_EQ(**st.GCAt(), at);
  EXPECT_EQ(**st.Volume("audio-1"), 70);
  EXPECT_EQ(*st.AudioDevice("audio-1"), "alsa/hw:1");
  EXPECT_EQ(st.Emergency()->size(), 1u);

  // Forgetting the identity keeps what belongs to the PC rather than to the pairing.
  ASSERT_TRUE(st.ForgetIdentity());
  for (auto k : agent::Store::kIdentityKeys) EXPECT_EQ(raw(k), "<none>") << k;
  for (auto k : {"endpoints", "clock_offset", "gc_at", "volume.audio-1", "audio_device.audio-1"})
    EXPECT_NE(raw(k), "<none>") << k;
  ASSERT_TRUE(st.ForgetOutputSettings());
  EXPECT_EQ(raw("volume.audio-1"), "<none>");
  EXPECT_EQ(raw("audio_device.audio-1"), "<none>");
}

// Missing and damaged values read as absent; a store that cannot be read is an error, never
// "absent" (a busy database must not look like an unpaired player).
TEST_F(StoreFacadeTest, DamagedValuesAreAbsentButReadErrorsAreErrors) {
  agent::Store st(*db_);
  EXPECT_EQ(*st.DeviceToken(), "");
  EXPECT_FALSE(*st.ClockOffset());
  EXPECT_FALSE(*st.Volume("audio-1"));
  // Each bad value stays in place while the next is written, so later rounds read several damaged
  // keys at once.
  for (auto [key, value] : std::initializer_list<std::pair<const char*, const char*>>{
           {"clock_offset", "{nope"},
           {"clock_offset", R"({"offset_ms":"1","measured_at":"2024-06-10T12:00:00Z"})"},
           {"gc_at", "yesterday"},
           {"volume.audio-1", "\"loud\""},
           {"emergency", R"([{"item_id":1}])"},
           {"emergency", "not json"}}) {
    ASSERT_TRUE(db_->Set(key, value));
    EXPECT_FALSE(*st.ClockOffset()) << value;
    EXPECT_FALSE(*st.GCAt()) << value;
    EXPECT_FALSE(*st.Volume("audio-1")) << value;
    EXPECT_TRUE(st.Emergency()->empty()) << value;
  }

  // A second connection to the same file takes the table away, so the facade's next read fails
  // instead of finding no row.
  auto other = state::Db::Open(tmp_ / "agent.db");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->Exec("ALTER TABLE kv RENAME TO kv_away"));
  auto tok = st.DeviceToken();
  ASSERT_FALSE(tok.has_value());
  EXPECT_TRUE(tok.error().Text().starts_with("read device_token: ")) << tok.error().Text();
  EXPECT_FALSE(st.ClockOffset().has_value());
}

}  // namespace
