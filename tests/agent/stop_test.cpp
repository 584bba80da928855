// A stop the agent asks for, whatever its cause, against rebuilds poked while it runs: the
// outputs end once, record what was on air, and nothing starts again.
#include <atomic>

#include "playout_fixture.h"

namespace agent_test {
namespace {

struct StopCase {
  agent::StopCause cause;
  int status;
};

class StopRace : public PlayoutTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopRace, RebuildsPokedDuringTheStopStartNothing) {
  const std::string sha = cached("track a");
  setNow(at("2026-03-10T10:00:00.000Z"));
  storeManifest(manifest(json::array({item(uuid(1), sha, 60000)})));
  start();
  ASSERT_TRUE(waitFor([&] { return a->Outputs().PlayingSlot("audio-main").has_value(); }));

  // Every rebuild trigger at once, from another task, until the rebuild loop has ended.
  std::atomic<bool> ended{false};
  std::jthread pokes([&] {
    while (!ended) {
      a->Manifests().Forget();
      a->Wake().rebuildNow.Poke();
      std::this_thread::yield();
    }
  });
  int madeBefore;
  {
    std::lock_guard lk(mu);
    madeBefore = made;
  }
  a->RequestStop(GetParam().cause);
  a->RequestStop(agent::StopCause::Signal);  // a later request does not change the cause
  runner.join();                             // the rebuild loop ends by itself
  ended = true;
  pokes.join();

  EXPECT_EQ(a->StopRequested(), GetParam().cause);
  EXPECT_EQ(agent::ExitStatus(a->StopRequested()), GetParam().status);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(made, madeBefore) << "a player was made after the stop began";
  }
  EXPECT_EQ(a->Outputs().OutputsSignature(), "");
  EXPECT_FALSE(PlayerOf("audio-main")->ops("close").empty());
  auto recorded = plays();
  ASSERT_EQ(recorded.size(), 1u);
  ASSERT_TRUE(recorded[0].ItemID);
  EXPECT_EQ(recorded[0].ItemID->String(), uuid(1));
}

INSTANTIATE_TEST_SUITE_P(Causes, StopRace,
                         ::testing::Values(StopCase{agent::StopCause::Restart, 3},
                                           StopCase{agent::StopCause::Update, 3},
                                           StopCase{agent::StopCause::Rollback, 3},
                                           StopCase{agent::StopCause::Signal, 0}),
                         [](const auto& param) { return std::string(agent::StopCauseText(param.param.cause)); });

}  // namespace
}  // namespace agent_test
