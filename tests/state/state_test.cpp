/*
 * Exercises the SQLite-backed store through its public calls, with a temporary directory for each
 * fixture test. A second raw connection to the same file plants rows, tables and triggers, and
 * reads back what was committed. Triggers that raise 'refused' for one key stand in for a database
 * failure, which shows what survives a failed delete, set or transaction. Tests of age and order
 * give the store a clock they move by hand.
 */
#include "state/state.h"

#include <date/tz.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <unordered_set>

#include "state/sqlite.h"
#include "support/helpers.h"

namespace state {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    dir_ = root_ + "/data";
  }
  // Destroys the store while the fixture's members, tmp_ among them, are still alive.
  void TearDown() override { st_.reset(); }

  // A repeated call destroys the former store once the new one is open, so references taken
  // earlier must no longer be used.
  State& open() {
    auto s = OpenState(dir_);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    st_ = std::move(*s);
    return *st_;
  }
  // A second connection to the same file, for setting up what the store itself never writes.
  Db raw() {
    // Needs dir_ to exist: a test that calls this before open() creates the directory itself.
    auto db = Db::Open(dir_ + "/agent.db");
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }
  std::set<std::string> keys() {
    Db db = raw();
    auto q = db.Prepare("SELECT key FROM kv");
    std::set<std::string> out;
    while (q.has_value() && q->Step().value_or(false)) out.insert(q->Text(0));
    return out;
  }
  static mode_t mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  testutil::TempDir tmp_{"state-test"};
  std::string root_, dir_;
  std::unique_ptr<State> st_;
};

base::Time at(int64_t unix) { return base::Time::Utc(base::SysTime(seconds(unix))); }

TEST_F(StateTest, GetSetAcrossReopen) {
  State& s = open();
  auto missing = s.Get("device_token");
  ASSERT_TRUE(missing.has_value());
  // There are two levels: the call succeeded, and the optional inside is empty. A missing key is
  // not an error.
  EXPECT_FALSE(missing->has_value());

  // The length 4 is needed: without it the constructor would stop at the NUL after the a, and the
  // test would no longer cover values with NUL bytes.
  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(s.Set("manifest", binary));
  ASSERT_TRUE(s.Set("empty", ""));
  ASSERT_TRUE(s.Set("player_id", "one"));
  ASSERT_TRUE(s.Set("player_id", "two"));
  ASSERT_TRUE(s.Close());
  EXPECT_FALSE(s.Get("player_id").has_value()) << "a closed store must refuse";

  State& again = open();
  EXPECT_EQ(again.Get("manifest").value(), binary);
  EXPECT_EQ(again.Get("empty").value(), std::optional<std::string>(""));
  EXPECT_EQ(again.Get("player_id").value(), std::optional<std::string>("two"));
}

TEST_F(StateTest, DeletePrefixMatchesWholeBytePrefixOnly) {
  struct Case {
    std::string prefix;
    std::set<std::string> left;
  };
  // The near misses each catch a looser match: volume without the dot, volumeX, and xvolume.a with
  // the prefix further in. The underscore in audio_device. is a wildcard in SQL LIKE, and the
  // Cyrillic prefix is 9 characters but 17 bytes, which catches a mix of the two lengths.
  const std::set<std::string> all = {"volume.a",       "volume.b",   "volumeX",   "volume",
                                     "audio_device.a", "гучність.a", "гучністьX", "xvolume.a"};
  const Case cases[] = {
      {"volume.", {"volumeX", "volume", "audio_device.a", "гучність.a", "гучністьX", "xvolume.a"}},
      {"audio_device.", {"volume.a", "volume.b", "volumeX", "volume", "гучність.a", "гучністьX", "xvolume.a"}},
      {"гучність.", {"volume.a", "volume.b", "volumeX", "volume", "audio_device.a", "гучністьX", "xvolume.a"}},
      {"nothing.", all},
  };
  State& s = open();
  for (const Case& c : cases) {
    // Puts back what the previous case deleted, so the cases do not depend on their order.
    for (const auto& k : all) ASSERT_TRUE(s.Set(k, "1"));
    ASSERT_TRUE(s.DeletePrefix(c.prefix));
    EXPECT_EQ(keys(), c.left) << c.prefix;
  }
}

TEST_F(StateTest, DeleteStopsAtFirstFailure) {
  State& s = open();
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(s.Set(k, "1"));
  Db db = raw();
  // A trigger belongs to the database file, so one created here also fires on the store's own
  // connection.
  ASSERT_TRUE(
      db.Exec("CREATE TRIGGER refuse BEFORE DELETE ON kv WHEN old.key = 'b' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));

  auto r = s.Delete("a", "b", std::string("c"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "refused");
  // a went before the failure and stays deleted, b was refused and c was left alone: keys go in
  // argument order, and a failure does not bring back the earlier ones.
  EXPECT_EQ(keys(), (std::set<std::string>{"b", "c"}));
}

TEST_F(StateTest, RefsTouchAndForget) {
  State& s = open();
  ASSERT_TRUE(s.TouchRefs(std::vector<std::string>{"x", "y"}, at(1000)));
  ASSERT_TRUE(s.TouchRefs(std::vector<std::string>{"y", "z"}, at(2000)));
  {
    Db db = raw();  // a row whose time cannot be read is left out, not fatal
    ASSERT_TRUE(db.Exec("INSERT INTO cache_refs (sha, at) VALUES ('w', 'soon')"));
  }
  auto refs = s.Refs();
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs["x"].Unix(), 1000);
  EXPECT_EQ(refs["y"].Unix(), 2000);
  EXPECT_EQ(refs["z"].Unix(), 2000);
  EXPECT_EQ(refs["x"].Zone(), base::LocalZone());

  // The argument names the refs to keep, not those to drop. The 0 beside y has no effect, and a
  // set of keys serves as well as a map.
  std::map<std::string, int> keep = {{"y", 0}};
  s.ForgetRefs(keep);
  s.ForgetRefs(std::unordered_set<std::string>{"y", "w"});
  EXPECT_EQ(s.Refs().size(), 1u);
  EXPECT_TRUE(s.Refs().contains("y"));
}

TEST_F(StateTest, TouchRefsRollsBackOnFailure) {
  State& s = open();
  Db db = raw();
  ASSERT_TRUE(
      db.Exec("CREATE TRIGGER refuse BEFORE INSERT ON cache_refs WHEN new.sha = 'bad' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  // good comes before bad in the list. RAISE(ABORT) undoes just the failing statement, so the
  // empty Refs() below shows that the store rolled back the transaction itself.
  auto r = s.TouchRefs(std::vector<std::string>{"good", "bad", "later"}, at(5));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "refused");
  EXPECT_TRUE(s.Refs().empty());
  // The store is usable afterwards: no transaction was left open.
  ASSERT_TRUE(s.TouchRefs(std::vector<std::string>{"good"}, at(6)));
  EXPECT_EQ(s.Refs().size(), 1u);
}

// A derived value written late must not land beside a source that changed meanwhile; one
// written together with its source lands with it or not at all.
TEST_F(StateTest, ConditionalAndGroupedSets) {
  State& s = open();
  ASSERT_TRUE(s.Set("source", "v1"));
  // A condition that does not hold is no error: the call succeeds and writes nothing.
  ASSERT_TRUE(s.SetIf("derived", "of v2", "source", "v2"));
  EXPECT_EQ(s.Get("derived").value(), std::nullopt);
  ASSERT_TRUE(s.SetIf("derived", "of v1", "source", "v1"));
  EXPECT_EQ(s.Get("derived").value(), std::optional<std::string>("of v1"));
  // A missing source is not equal to an empty one, so derived keeps its old value.
  ASSERT_TRUE(s.SetIf("derived", "of nothing", "missing", ""));
  EXPECT_EQ(s.Get("derived").value(), std::optional<std::string>("of v1"));

  Db db = raw();
  ASSERT_TRUE(
      db.Exec("CREATE TRIGGER refuse BEFORE INSERT ON kv WHEN new.key = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); "
              "END;"));
  // source is listed first and would read v2 if the pairs were stored one by one; the refused bad
  // takes it back as well.
  EXPECT_FALSE(s.SetKeys({{"source", "v2"}, {"bad", "x"}}));
  EXPECT_EQ(s.Get("source").value(), std::optional<std::string>("v1"));
  ASSERT_TRUE(s.SetKeys({{"source", "v3"}, {"derived", "of v3"}}));
  EXPECT_EQ(s.Get("source").value(), std::optional<std::string>("v3"));
  EXPECT_EQ(s.Get("derived").value(), std::optional<std::string>("of v3"));
}

// The manifest's packed form never outlives its text, whoever changes the text.
TEST_F(StateTest, ChangingTheManifestDropsItsPackedForm) {
  State& s = open();
  // Writing both keys in one call is how a packed form is stored and stays. A later write of
  // manifest alone drops it; a write of another key does not.
  ASSERT_TRUE(s.SetKeys({{"manifest", "one"}, {"manifest_packed", "packed one"}}));
  EXPECT_EQ(s.Get("manifest_packed").value(), std::optional<std::string>("packed one"));
  ASSERT_TRUE(s.Set("manifest", "two"));
  EXPECT_EQ(s.Get("manifest_packed").value(), std::nullopt);
  ASSERT_TRUE(s.SetKeys({{"manifest", "three"}, {"manifest_packed", "packed three"}}));
  ASSERT_TRUE(s.Set("other", "x"));
  EXPECT_EQ(s.Get("manifest_packed").value(), std::optional<std::string>("packed three"));
  ASSERT_TRUE(s.Delete("manifest"));
  EXPECT_EQ(s.Get("manifest_packed").value(), std::nullopt);
}

TEST_F(StateTest, ExecutedCommands) {
  State& s = open();
  const std::string id = "0b6e7c1a-4a56-4f0e-9d59-2f2a1c3e8b10";
  auto none = s.Executed(id);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(s.RecordExecuted(id, true, R"({"done":true})"));
  ASSERT_TRUE(s.RecordExecuted(id, false, "second"));  // the first record stays
  auto got = s.Executed(id).value();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->ok);
  EXPECT_EQ(got->result, R"({"done":true})");

  {
    Db db = raw();
    ASSERT_TRUE(
        db.Exec("INSERT INTO executed_commands (id, at, ok, result) VALUES ('null-result', "
                "strftime('%s','now'), 1, NULL), ('two', strftime('%s','now'), 2, 'x')"));
  }
  auto nul = s.Executed("null-result").value();
  ASSERT_TRUE(nul.has_value());
  EXPECT_TRUE(nul->ok);
  EXPECT_EQ(nul->result, "");
  EXPECT_FALSE(s.Executed("two").value()->ok) << "only 1 means success";

  ASSERT_TRUE(s.ResetLocal());
  EXPECT_FALSE(s.Executed(id).value().has_value());
}

TEST_F(StateTest, RecordExecutedDropsRecordsOlderThanThirtyDays) {
  State& s = open();
  base::Time now = at(1'700'000'000).In(base::LocalZone());
  base::Time clock;
  // The lambda reads clock by reference, so assigning clock moves the store's time without another
  // SetClocks.
  s.SetClocks({.pc = [&] { return clock; }});

  // 31 and 29 days leave a day on either side of the limit, more than an hour's clock change in
  // the local zone can shift it. At the second record old is only two days behind; at the third it
  // is 31.
  clock = now.Add(-hours(24 * 31));
  ASSERT_TRUE(s.RecordExecuted("old", true, ""));
  clock = now.Add(-hours(24 * 29));
  ASSERT_TRUE(s.RecordExecuted("recent", true, ""));
  clock = now;
  ASSERT_TRUE(s.RecordExecuted("now", true, ""));

  EXPECT_FALSE(s.Executed("old").value().has_value());
  EXPECT_TRUE(s.Executed("recent").value().has_value());
  EXPECT_TRUE(s.Executed("now").value().has_value());
}

// Unix seconds of a UTC calendar date and hour.
int64_t utc(int y, unsigned m, unsigned d, int h) {
  date::sys_days day = date::year{y} / date::month{m} / date::day{d};
  return duration_cast<seconds>((day + hours(h)).time_since_epoch()).count();
}

TEST(ThirtyDaysBefore, FollowsTheLocalCalendar) {
  const date::time_zone* kyiv = base::LoadZone("Europe/Kyiv").value();
  struct Case {
    const char* name;
    base::Time now;
    int64_t want;
  };
  auto inKyiv = [&](int64_t unix) { return at(unix).In(kyiv); };
  // The wanted time has the same wall clock 30 calendar days earlier. In spring 09:00 UTC is 12:00
  // at +3, and 12:00 at +2 is 10:00 UTC, so 719 hours back; in autumn it is 721. The fixed offset
  // has no clock change, so there it is exactly 720.
  const Case cases[] = {
      // base::Clocks go forward on 31 March: 12:00 EEST back to 12:00 EET is one hour short of 720 h.
      {"across spring", inKyiv(utc(2024, 3, 31, 9)), utc(2024, 3, 1, 10)},
      // And back on 27 October: one hour more.
      {"across autumn", inKyiv(utc(2024, 10, 28, 10)), utc(2024, 9, 28, 9)},
      {"no change", inKyiv(utc(2024, 7, 31, 9)), utc(2024, 7, 1, 9)},
      {"fixed offset", base::Time::Fixed(at(utc(2024, 3, 31, 0)).Sys(), hours(3)), utc(2024, 3, 1, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(ThirtyDaysBefore(c.now).Unix(), c.want) << c.name;
}

TEST_F(StateTest, OpensDatabaseWithForeignTablesAndColumns) {
  fs::create_directories(dir_);
  {
    // The inner scope closes this connection before the store opens the file.
    Db db = raw();
    ASSERT_TRUE(
        db.Exec("CREATE TABLE kv (key TEXT PRIMARY KEY, value BLOB NOT NULL, note TEXT);"
                "INSERT INTO kv (key, value, note) VALUES ('player_id', 'p1', 'kept');"
                "CREATE TABLE other (x INTEGER);"
                "INSERT INTO other VALUES (42);"));
  }
  State& s = open();
  EXPECT_EQ(s.Get("player_id").value(), std::optional<std::string>("p1"));
  // The row must be updated in place: a REPLACE would delete it and insert it anew, and note would
  // become NULL.
  ASSERT_TRUE(s.Set("player_id", "p2"));
  Db db = raw();
  auto q = db.Prepare("SELECT (SELECT note FROM kv WHERE key = 'player_id'), (SELECT x FROM other)");
  ASSERT_TRUE(q.has_value());
  ASSERT_TRUE(q->Step().value_or(false));
  EXPECT_EQ(q->Text(0), "kept");
  EXPECT_EQ(q->Int(1), 42);
}

TEST_F(StateTest, GarbageFileIsRefusedAndClosed) {
  fs::create_directories(dir_);
  const std::string path = dir_ + "/agent.db";
  std::ofstream(path) << std::string(8192, 'x');

  auto s = OpenState(dir_);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "state schema: file is not a database");
  EXPECT_NE(s.error().Cause(), nullptr);
#ifdef _WIN32
  // SQLite opens without FILE_SHARE_DELETE: a file it still holds cannot be removed.
  std::error_code ec;
  EXPECT_TRUE(fs::remove(path, ec)) << "left open: " << ec.message();
#else
  // /proc/self/fd holds a link for each open descriptor, and one that leads to the database would
  // mean it was left open. The link holds the resolved path, hence canonical. A link that cannot
  // be read gives an empty path and so does not match.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(fd.path(), ec).string(), fs::canonical(path).string()) << "left open";
  }
#endif
}

// Windows has no mode bits: there the data directory's ACL keeps the files private.
#ifndef _WIN32
TEST_F(StateTest, FilesArePrivateWhateverTheUmask) {
  // With a umask of 0 the system takes no bits away, so the modes found below are those the store
  // itself set.
  mode_t old = ::umask(0);
  dir_ = root_ + "/a/b";
  State& s = open();
  ASSERT_TRUE(s.Set("k", "v"));  // brings the journal and shared-memory files into being
  ASSERT_TRUE(s.WriteFile("pairing-code.txt", "ABC-123\n"));
  ::umask(old);

  EXPECT_EQ(mode(root_ + "/a"), 0700u);
  EXPECT_EQ(mode(dir_), 0700u);
  for (const char* f : {"agent.db", "agent.db-wal", "agent.db-shm", "pairing-code.txt"}) {
    EXPECT_EQ(mode(dir_ + "/" + f), 0600u) << f;
  }
}
#endif

TEST_F(StateTest, WriteAndRemoveFiles) {
  State& s = open();
  const std::string path = dir_ + "/control.json";
  // Longer than the new content, so a write without truncation would leave a tail.
  std::ofstream(path) << "a much longer old content";
  ::chmod(path.c_str(), 0644);

  ASSERT_TRUE(s.WriteFile("control.json", "new"));
  EXPECT_EQ(testutil::slurp(path), "new");
#ifndef _WIN32
  EXPECT_EQ(mode(path), 0600u);
#endif

  // Only a plain file name is accepted: an empty name, the dot names and paths with a separator
  // are refused.
  for (const char* bad : {"", ".", "..", "../escape", "sub/file"}) {
    EXPECT_FALSE(s.WriteFile(bad, "x").has_value()) << bad;
  }
  EXPECT_FALSE(fs::exists(root_ + "/escape"));

  s.RemoveFile("control.json");
  s.RemoveFile("control.json");  // already gone: silently nothing
  // This path leads back to the data directory itself; the call must do nothing, which the check
  // on dir_ confirms.
  s.RemoveFile("../data");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(dir_));
}

TEST_F(StateTest, PlaylogQueueOldestFirst) {
  State& s = open();
  base::Time clock = at(100);
  s.SetClocks({.pc = [&] { return clock; }});
  ASSERT_TRUE(s.PlaylogInsert("c", "body-c"));
  ASSERT_TRUE(s.PlaylogInsert("b", "body-b"));
  clock = at(50);
  ASSERT_TRUE(s.PlaylogInsert("z", "body-z"));
  ASSERT_TRUE(s.PlaylogInsert("b", "replaced?"));  // the first insert of an ID wins

  // Time decides first, then the ID: z at 50 leads though inserted third, and b precedes c at 100
  // though c came first. The repeated b at 50 changed neither body nor place; with the new time it
  // would have come ahead of z.
  EXPECT_EQ(s.PlaylogOldest(10).value(), (std::vector<std::string>{"body-z", "body-b", "body-c"}));
  EXPECT_EQ(s.PlaylogOldest(2).value(), (std::vector<std::string>{"body-z", "body-b"}));
  ASSERT_TRUE(s.PlaylogDelete("z"));
  ASSERT_TRUE(s.PlaylogDelete("missing"));
  EXPECT_EQ(s.PlaylogOldest(10).value(), (std::vector<std::string>{"body-b", "body-c"}));
}

// A transaction keeps the connection to itself: writes from other threads never land inside it
// and so are never rolled back with it.
TEST_F(StateTest, TransactionDoesNotSwallowOtherThreadsWrites) {
  State& s = open();
  Db db = raw();
  ASSERT_TRUE(
      db.Exec("CREATE TRIGGER refuse BEFORE INSERT ON cache_refs WHEN new.sha = 'bad' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  // Fifty good rows before the bad one keep each transaction open for a while, which gives the
  // other thread time to write in the middle of it.
  std::vector<std::string> shas;
  for (int i = 0; i < 50; ++i) shas.push_back("sha" + std::to_string(i));
  shas.push_back("bad");

  // jthread joins when it is destroyed, so a failed ASSERT below that leaves early still waits for
  // the thread before shas and the store go away.
  std::jthread toucher([&] {
    for (int i = 0; i < 40; ++i) EXPECT_FALSE(s.TouchRefs(shas, at(i)).has_value());
  });
  std::set<std::string> want;
  for (int i = 0; i < 200; ++i) {
    std::string k = "k" + std::to_string(i);
    ASSERT_TRUE(s.Set(k, "v")) << k;
    want.insert(k);
  }
  toucher.join();
  // The 200 keys must all be there: a Set that had slipped into a transaction would have vanished
  // with its rollback, although it reported success.
  EXPECT_EQ(keys(), want);
  EXPECT_TRUE(s.Refs().empty());
}

}  // namespace
}  // namespace state
