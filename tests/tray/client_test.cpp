// The tray's client against the real control server of an agent.
#include <filesystem>
#include <fstream>

#include "agent/control_fixture.h"
#include "tray/control_client.h"
#include "tray/tray_core.h"

namespace agent_test {
namespace {

class TrayClient : public ControlTest {};

TEST_F(TrayClient, TalksToTheAgent) {
  storeManifest(manifest(json::array(), {{"staff.mute_max_minutes", 10}, {"staff.allow_skip_track", false}}));
  startAPI();
  tray::ControlClient c(dir.string());

  auto body = c.Do("GET", "/status");
  ASSERT_TRUE(body) << body.error().Text();
  auto st = tray::decodeTrayStatus(*body);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->muteMaxMinutes, 10);
  EXPECT_FALSE(st->staffSkip);

  auto refused = c.Do("POST", "/skip");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "403 not allowed by the settings");
  auto tooLong = c.Do("POST", "/mute", tray::muteBody(11));
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().Text().starts_with("403 "));

  auto muted = c.Do("POST", "/mute", tray::muteBody(tray::muteMinutes(*st)));
  ASSERT_TRUE(muted) << muted.error().Text();
  st = tray::decodeTrayStatus(*c.Do("GET", "/status"));
  EXPECT_FALSE(st->mutedUntil.IsZero());  // the agent runs on the fixture's clock

  auto log = c.Do("GET", "/log?lines=500");
  ASSERT_TRUE(log) << log.error().Text();
  EXPECT_TRUE(tray::decodeLogLines(*log));
}

TEST_F(TrayClient, ReadsControlJsonAnewAndReportsFailures) {
  storeManifest(manifest(json::array()));
  tray::ControlClient c(dir.string());
  auto none = c.Do("GET", "/status");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("control.json"), std::string::npos) << none.error().Text();

  startAPI();
  ASSERT_TRUE(c.Do("GET", "/status"));

  // A wrong token: the server's 401 is plain text, so the error text is empty.
  agent::ControlInfo wrong = info;
  wrong.token = "not-the-token";
  ASSERT_TRUE(agent::WriteControl(dir.string(), wrong));
  auto unauthorized = c.Do("GET", "/status");
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().Text(), "401 ");

  // The agent gone: a connection error, not a hang.
  ASSERT_TRUE(agent::WriteControl(dir.string(), info));
  stopAPI();
  auto gone = c.Do("GET", "/status");
  ASSERT_FALSE(gone);
  EXPECT_FALSE(gone.error().Text().empty());
}

}  // namespace
}  // namespace agent_test
