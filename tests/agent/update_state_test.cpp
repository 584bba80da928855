// update.json, the start-up check and the rollback, on real files in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/update/update_state.h"
#include "support/helpers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// For valid literals only: the parse result is dereferenced unchecked.
base::Time T(const char* s) { return *base::ParseRFC3339(s); }

// A missing file reads as "", the same as an empty one, so tests check existence separately where
// it matters.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// code under test sees the whole text.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

// Replacement goes by character, not by byte: the two bytes of the accented letter give one
// underscore, and a stray 0xff byte also gives one. Dots survive inside a longer name, but a name
// that is just "." or ".." is replaced, as it would mean a directory. The 0xff literal is split in
// two because the escape would otherwise take the following 1 as another hex digit.
TEST(UpdateState, SafeVersion) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"1.2.3-rc_1", "1.2.3-rc_1"},
               {"1.2/../x", "1.2_.._x"},
               {"a b", "a_b"},
               {"1.0\xc3\xa9", "1.0_"},
               {"..", "__"},
               {".", "_"},
               {"\xff"
                "1",
                "_1"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(agent::safeVersion(c.in), c.out) << c.in;
}

TEST(UpdateState, WrittenInItsFixedShape) {
  testutil::TempDir tmp;
  agent::UpdateState st;
  st.from = "1.0";
  st.to = "1.1";
  st.old = "/opt/m/mirvane-agent.old-1.0";
  st.phase = agent::UpdatePhase::Trial;
  st.startedAt = T("2026-12-15T10:00:00.5Z");
  st.starts = 2;
  // Listed out of order on purpose: the file has them sorted by version. At the save time below,
  // "0.9" is 23 hours old and so is still kept.
  st.bad = {{"1.1-b", T("2026-12-15T09:00:00Z")}, {"0.9", T("2026-12-14T11:00:00Z")}};
  ASSERT_TRUE(agent::saveUpdate(tmp.path(), st, T("2026-12-15T10:00:00Z")));
  // Times are written in the machine's local zone, so the expected text is computed and the test
  // passes in any zone.
  auto local = [](const char* t) { return base::FormatRFC3339Nano(base::Time::Local(T(t).Sys())); };
  EXPECT_EQ(slurp(tmp / "update.json"), R"({
  "from": "1.0",
  "to": "1.1",
  "old": "/opt/m/mirvane-agent.old-1.0",
  "state": "trial",
  "started_at": ")" + local("2026-12-15T10:00:00.5Z") +
                                            R"(",
  "starts": 2,
  "bad": {
    "0.9": ")" + local("2026-12-14T11:00:00Z") +
                                            R"(",
    "1.1-b": ")" + local("2026-12-15T09:00:00Z") +
                                            R"("
  }
})");
  // The temporary file beside update.json must not remain after a successful save.
  EXPECT_FALSE(fs::exists(tmp / "update.json.tmp"));
#ifndef _WIN32  // Windows has no mode bits
  struct stat sb;
  ASSERT_EQ(::stat((tmp / "update.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
#endif

  auto back = agent::loadUpdate(tmp.path());
  EXPECT_EQ(back.to, "1.1");
  EXPECT_EQ(back.starts, 2);
  EXPECT_EQ(back.startedAt, st.startedAt);
  EXPECT_EQ(back.bad.size(), 2u);

  // A day and a bit later the old entry goes at the next save.
  ASSERT_TRUE(agent::saveUpdate(tmp.path(), back, T("2026-12-15T12:00:01Z")));
  // At this save "0.9" is 25 hours and one second old and is dropped, while "1.1-b" is three hours
  // old and stays.
  auto later = agent::loadUpdate(tmp.path());
  EXPECT_EQ(later.bad.size(), 1u);
  EXPECT_TRUE(later.bad.contains("1.1-b"));

  // A default state is written as an empty object; the file itself stays.
  ASSERT_TRUE(agent::saveUpdate(tmp.path(), agent::UpdateState{}));
  EXPECT_EQ(slurp(tmp / "update.json"), "{}");
}

// One field of the wrong type is enough to discard the whole file, so a caller gets either a
// consistent state or an empty one.
TEST(UpdateState, DamagedFilesLoadEmpty) {
  testutil::TempDir tmp;
  for (const char* text :
       {"", "{\"from\": \"1.0\", \"to\"", "not json", "[]", "{\"starts\": \"3\"}", "{\"starts\": 1.5}", "{\"bad\": []}",
        "{\"bad\": {\"1.0\": 5}}", "{\"started_at\": \"yesterday\"}", "{\"state\": 7}"}) {
    put(tmp / "update.json", text);
    auto st = agent::loadUpdate(tmp.path());
    EXPECT_TRUE(st.phase == agent::UpdatePhase::None && st.from.empty() && st.bad.empty() && st.starts == 0) << text;
  }
  // Unknown keys and a null reason are not damage: the rest of the file still loads.
  put(tmp / "update.json", R"({"state": "done", "to": "2", "unknown": [1], "reason": null})");
  auto st = agent::loadUpdate(tmp.path());
  EXPECT_EQ(st.phase, agent::UpdatePhase::Done);
  EXPECT_EQ(st.to, "2");
}

// An installation: the running new build at exe, the kept old one beside it, update.json on trial.
class Trial : public ::testing::Test {
 protected:
  // Must stay first: exe and old are initialised from it.
  testutil::TempDir tmp;
  std::string exe = tmp / "mirvane-agent";
  std::string old = tmp / "mirvane-agent.old-1.0";
  base::Time installed = T("2026-12-15T10:00:00Z");
  std::vector<std::string> lines;
  // The sink captures this and keeps each log line, so tests can check both the number of lines
  // and their text.
  base::Logger log{"test", {[this](std::string_view l) {
                     lines.emplace_back(l);
                     return true;
                   }}};

  // The two files hold "new" and "old" instead of programs, so a test can tell by content which
  // build sits under which name.
  void SetUp() override {
    put(exe, "new");
    put(old, "old");
    agent::UpdateState st;
    st.from = "1.0";
    st.to = "1.1";
    st.old = old;
    st.phase = agent::UpdatePhase::Trial;
    st.startedAt = installed;
    ASSERT_TRUE(agent::saveUpdate(tmp.path(), st, installed));
  }
  // Goes through load and save so that the other fields of the trial stay as SetUp wrote them.
  void setStarts(int n) {
    auto st = agent::loadUpdate(tmp.path());
    st.starts = n;
    ASSERT_TRUE(agent::saveUpdate(tmp.path(), st, installed));
  }
  // The time is passed in as installed plus an offset, so trial age is tested without waiting.
  bool check(const std::string& version, std::chrono::nanoseconds after) {
    return agent::CheckUpdate(tmp.path(), exe, version, log, agent::kTrialLimit, installed.Add(after));
  }
};

// Each start-up check adds one to the saved count and returns false, giving 1, 2, 3. The fourth
// finds three unconfirmed starts behind it, swaps the files and returns true.
TEST_F(Trial, StartsCountUntilTheFourthRollsBack) {
  for (int i = 1; i <= 3; ++i) {
    EXPECT_FALSE(check("1.1", 1min));
    EXPECT_EQ(agent::loadUpdate(tmp.path()).starts, i);
  }
  EXPECT_TRUE(check("1.1", 1min));
  auto st = agent::loadUpdate(tmp.path());
  EXPECT_EQ(st.phase, agent::UpdatePhase::RolledBack);
  EXPECT_EQ(st.reason, "crashed 3 times");
  EXPECT_TRUE(st.old.empty());
  EXPECT_TRUE(st.bad.contains("1.1"));
  EXPECT_EQ(slurp(exe), "old");
  // The rejected build is set aside under its own version, and the kept one has moved to exe, so
  // the .old file is gone.
  EXPECT_EQ(slurp(tmp / "mirvane-agent.bad-1.1"), "new");
  EXPECT_FALSE(fs::exists(old));
  ASSERT_EQ(lines.size(), 1u);
  // In the log, from and to follow the rollback, so they are the reverse of the fields in
  // update.json.
  EXPECT_NE(lines[0].find(
                R"("msg":"update rolled back","version":"test","from":"1.1","to":"1.0","reason":"crashed 3 times")"),
            std::string::npos)
      << lines[0];
}

// Starting from one, the two checks bring the count to 2 and then 3, which is still allowed, so
// age alone causes the rollback. The limit lies between 14 and 16 minutes.
TEST_F(Trial, NotConfirmedInTime) {
  setStarts(1);
  EXPECT_FALSE(check("1.1", 14min));
  EXPECT_TRUE(check("1.1", 16min));
  EXPECT_EQ(agent::loadUpdate(tmp.path()).reason, "not confirmed in time");
  EXPECT_EQ(slurp(exe), "old");
}

// The running version differs from the one on trial, which means the old build is already in use.
// Only the record changes: 1.1 is marked bad, and the path of the kept build stays recorded
// because the file is still there.
TEST_F(Trial, AnotherBuildRunningIsMarkedWithoutTouchingFiles) {
  EXPECT_FALSE(check("1.0", 1min));
  auto st = agent::loadUpdate(tmp.path());
  EXPECT_EQ(st.phase, agent::UpdatePhase::RolledBack);
  EXPECT_EQ(st.reason, "previous build running");
  EXPECT_EQ(st.old, old);
  EXPECT_TRUE(st.bad.contains("1.1"));
  EXPECT_EQ(slurp(exe), "new");
  EXPECT_EQ(slurp(old), "old");
}

// Three starts are on record, so this check tries to roll back. With nothing to put back it must
// leave exe alone and return false, or no build would be left to run.
TEST_F(Trial, RollbackWithoutTheKeptBuildFailsAndTheNewBuildRunsOn) {
  setStarts(3);
  fs::remove(old);
  EXPECT_FALSE(check("1.1", 1min));
  auto st = agent::loadUpdate(tmp.path());
  EXPECT_EQ(st.phase, agent::UpdatePhase::Trial);
  EXPECT_EQ(st.starts, 3);  // the raised count is not saved
  EXPECT_EQ(slurp(exe), "new");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("update rollback failed"), std::string::npos);

  // Calls the rollback directly with no kept path recorded, which has its own error, distinct from
  // a recorded file that has vanished.
  st.old.clear();
  auto r = agent::rollback(tmp.path(), exe, "x", st);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no previous build kept");
}

// The check must not create update.json where no update was ever recorded.
TEST(UpdateState, NothingRecordedNothingDone) {
  testutil::TempDir tmp;
  base::Logger log("test", {});
  EXPECT_FALSE(agent::CheckUpdate(tmp.path(), tmp / "mirvane-agent", "1.0", log));
  EXPECT_FALSE(fs::exists(tmp / "update.json"));
}

TEST(UpdateFiles, HashCopyAndClean) {
  testutil::TempDir tmp;
  put(tmp / "empty", "");
  EXPECT_EQ(*agent::fileSHA256(tmp / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto missing = agent::fileSHA256(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("no such file"), std::string::npos);

  // The target is longer than the source, so leftover bytes would show if the copy did not
  // truncate.
  put(tmp / "a", "abc");
  put(tmp / "b", "longer old content");
  ASSERT_TRUE(agent::copyFile(tmp / "a", tmp / "b"));
  EXPECT_EQ(slurp(tmp / "b"), "abc");
  EXPECT_FALSE(agent::copyFile(tmp / "missing", tmp / "c"));

  // Only names made of exe plus .old- or .bad- are removed. The .new file and another program's
  // .old file stay.
  std::string exe = tmp / "mirvane-agent";
  for (const char* n :
       {"mirvane-agent", "mirvane-agent.old-1", "mirvane-agent.bad-2", "mirvane-agent.new", "other.old-1"})
    put(tmp / n, "x");
  agent::cleanBinaries(exe);
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_TRUE(fs::exists(tmp / "mirvane-agent.new"));
  EXPECT_TRUE(fs::exists(tmp / "other.old-1"));
  EXPECT_FALSE(fs::exists(tmp / "mirvane-agent.old-1"));
  EXPECT_FALSE(fs::exists(tmp / "mirvane-agent.bad-2"));
}

}  // namespace
