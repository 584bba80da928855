/*
 * Exercises the cache's index against real files in a temporary directory: what a walk of the tree
 * counts, how a saved index stands in for that walk, and what removal may touch. Tests put files
 * on disk behind the cache's back, then open or rescan it and compare Files, Has and Total with
 * what they wrote. The order matters, since the index changes only through the cache's own calls
 * and not when a file appears or vanishes. The last tests cover partial files and names that are
 * no content ID.
 */
#include "cache/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "support/helpers.h"

namespace cache {
namespace {

namespace fs = std::filesystem;

class CacheTest : public ::testing::Test {
 protected:
  // Neither "data" nor "cache" exists yet, so Open has to create both levels unless a test makes
  // them first.
  void SetUp() override { dir_ = tmp_.path() + "/data/cache"; }

  // Opens without the saved index, so files already on disk are found by a walk. On failure it
  // records the error and returns null. The text after << is evaluated only when the check fails,
  // so error() is not read from a successful result.
  std::unique_ptr<Cache> open() {
    auto c = Cache::Open(dir_);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
  static void write(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
#ifndef _WIN32
  // Keeps the permission bits only, dropping the file type that st_mode also carries.
  static mode_t mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
#endif

  testutil::TempDir tmp_{"cache-test"};
  std::string dir_;
};

TEST_F(CacheTest, PathUsesTwoLevelsOfTheID) {
  auto c = open();
  std::string id = base::Sha256Hex("x");
  EXPECT_EQ(c->Path(id), dir_ + "/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id);
}

TEST_F(CacheTest, OpenCreatesTheDirectoryAndItsParents) {
  auto c = open();
  ASSERT_TRUE(c);
  EXPECT_TRUE(fs::is_directory(dir_));
#ifndef _WIN32  // Windows has no mode bits
  EXPECT_EQ(mode(dir_), 0750u);
#endif
  EXPECT_EQ(c->Total(), 0);
  EXPECT_TRUE(c->Files().empty());
}

// write makes a regular file where the directory should be; the failure must come back as an error
// value.
TEST_F(CacheTest, OpenFailsWhenThePathIsAFile) {
  write(dir_, "not a directory");
  auto c = Cache::Open(dir_);
  ASSERT_FALSE(c.has_value());
}

TEST_F(CacheTest, RescanIndexesOnlyCompleteContentFiles) {
  std::string a = base::Sha256Hex("a"), b = base::Sha256Hex("bb"), p = base::Sha256Hex("partial");
  fs::create_directories(dir_);
  auto c = open();
  write(c->Path(a), "a");
  write(c->Path(b), "bb");
  write(c->Path(p) + ".part", "par");  // still downloading
  std::string upper = b;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  write(dir_ + "/zz/zz/" + upper, "upper");                        // not a content ID
  write(dir_ + "/zz/zz/" + a.substr(0, 63), "short");              // not a content ID
  fs::create_directories(dir_ + "/zz/" + base::Sha256Hex("dir"));  // a directory, not a file
#ifndef _WIN32                                                     // Windows lets only administrators make links
  // The link's name is a valid ID and its target a complete file, yet a link must not count.
  fs::create_symlink(c->Path(a), dir_ + "/zz/" + base::Sha256Hex("link"));
#endif
  std::string elsewhere = base::Sha256Hex("elsewhere");
  write(dir_ + "/misplaced/" + elsewhere, "12345");  // any regular file named by an ID counts

  // Files put there by hand are not seen before the next rescan.
  EXPECT_FALSE(c->Has(a));
  ASSERT_TRUE(c->Rescan());

  // Sizes are those of the files, 1 + 2 + 5 = 8. The misplaced file holds "12345", which does not
  // hash to its name, so a rescan goes by name and does not check content.
  std::map<std::string, int64_t> want{{a, 1}, {b, 2}, {elsewhere, 5}};
  EXPECT_EQ(c->Files(), want);
  EXPECT_EQ(c->Total(), 8);
  EXPECT_TRUE(c->Has(a));
  EXPECT_FALSE(c->Has(p));
  EXPECT_EQ(c->Available(), (std::unordered_set<std::string>{a, b, elsewhere}));

  // A file deleted by hand stays listed until the next rescan.
  fs::remove(c->Path(b));
  EXPECT_TRUE(c->Has(b));
  ASSERT_TRUE(c->Rescan());
  EXPECT_FALSE(c->Has(b));
  EXPECT_EQ(c->Total(), 6);
}

TEST_F(CacheTest, ASavedIndexIsTrustedUntilTheWalkConfirmsIt) {
  std::string a = base::Sha256Hex("a"), b = base::Sha256Hex("bb"), c3 = base::Sha256Hex("ccc");
  fs::create_directories(dir_);
  {
    // The block ends this cache before the directory is opened again. What stays behind is an
    // index listing a and b, beside a disk holding a and c3.
    auto c = open();
    write(c->Path(a), "a");
    write(c->Path(b), "bb");
    ASSERT_TRUE(c->Rescan());
    EXPECT_TRUE(c->Scanned());
    ASSERT_TRUE(c->SaveIndex());
    // While the agent was stopped, one file went and another came.
    fs::remove(c->Path(b));
    write(c->Path(c3), "ccc");
  }
  auto c = Cache::Open(dir_, {.savedIndex = true});
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_FALSE((*c)->Scanned());
  // No walk has run on this cache, so waiting with a live context would block; an ended one makes
  // the wait return false.
  base::Context ended = base::Context::Background().WithCancel();
  ended.Cancel();
  EXPECT_FALSE((*c)->WaitScanned(ended));
  EXPECT_EQ((*c)->Files(), (std::map<std::string, int64_t>{{a, 1}, {b, 2}}));

  // The walk runs on another thread while this one waits for it. The join makes sure Rescan and
  // its checks are over before the files are compared.
  std::thread walk([&] {
    bool changed = false;
    EXPECT_TRUE((*c)->Rescan(&changed));
    EXPECT_TRUE(changed);
  });
  EXPECT_TRUE((*c)->WaitScanned(base::Context::Background()));
  walk.join();
  EXPECT_EQ((*c)->Files(), (std::map<std::string, int64_t>{{a, 1}, {c3, 3}}));
  // Starts as true so that the check proves Rescan wrote false: the second walk finds the disk as
  // the first left it.
  bool changed = true;
  ASSERT_TRUE((*c)->Rescan(&changed));
  EXPECT_FALSE(changed);

  // Saved again, the next start knows the walk's result; without the option it walks anyway.
  ASSERT_TRUE((*c)->SaveIndex());
  auto again = Cache::Open(dir_, {.savedIndex = true});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->Files(), (*c)->Files());
  write((*c)->Path(b), "bb");
  auto walked = open();
  EXPECT_TRUE(walked->Scanned());
  EXPECT_TRUE(walked->Has(b));
}

TEST_F(CacheTest, ADamagedSavedIndexMakesTheOpenWalk) {
  std::string a = base::Sha256Hex("a");
  // The format is a header line, one line of ID and size per file, and an end line with the number
  // of files.
  const std::string good = "mirvane cache index 1\n" + a + " 1\nend 1\n";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"cut short", good.substr(0, good.size() - 7)},
      {"count wrong", "mirvane cache index 1\n" + a + " 1\nend 2\n"},
      {"another format", "mirvane cache index 2\n" + a + " 1\nend 1\n"},
      {"bad size", "mirvane cache index 1\n" + a + " -1\nend 1\n"},
      {"not an ID", "mirvane cache index 1\n../../etc/passwd 1\nend 1\n"},
      {"lines after the end", good + a + " 1\n"},
      {"empty", ""},
  };
  fs::create_directories(dir_);
  std::string b = base::Sha256Hex("bb");
  // The disk holds only b, while no index here names b. Finding exactly b therefore proves that
  // Open ignored the index and walked.
  write(dir_ + "/" + b.substr(0, 2) + "/" + b.substr(2, 2) + "/" + b, "bb");
  for (const auto& tc : cases) {
    write(dir_ + "/index", tc.text);
    auto c = Cache::Open(dir_, {.savedIndex = true});
    ASSERT_TRUE(c.has_value()) << tc.name;
    EXPECT_TRUE((*c)->Scanned()) << tc.name;
    EXPECT_EQ((*c)->Available(), std::unordered_set<std::string>{b}) << tc.name;
  }
  // The counterpart to the cases above: the undamaged text is believed, so a is listed although
  // only b is on disk. Without it, an Open that rejected every index would pass.
  write(dir_ + "/index", good);
  auto c = Cache::Open(dir_, {.savedIndex = true});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->Available(), std::unordered_set<std::string>{a});
}

TEST_F(CacheTest, RemoveDeletesTheFileAndTheEntry) {
  std::string a = base::Sha256Hex("a"), gone = base::Sha256Hex("gone");
  fs::create_directories(dir_);
  // The paths are spelled out because no cache is open yet to ask for Path; the files must be
  // there before open walks.
  write(dir_ + "/" + a.substr(0, 2) + "/" + a.substr(2, 2) + "/" + a, "a");
  write(dir_ + "/" + gone.substr(0, 2) + "/" + gone.substr(2, 2) + "/" + gone, "gone");
  auto c = open();
  ASSERT_TRUE(c->Has(a));
  ASSERT_TRUE(c->Has(gone));

  ASSERT_TRUE(c->Remove(a));
  EXPECT_FALSE(c->Has(a));
  EXPECT_FALSE(fs::exists(c->Path(a)));

  // Already deleted behind the cache's back: still a success, and the entry goes.
  fs::remove(c->Path(gone));
  ASSERT_TRUE(c->Remove(gone));
  EXPECT_FALSE(c->Has(gone));
  // Never there at all.
  EXPECT_TRUE(c->Remove(base::Sha256Hex("never")));
  EXPECT_EQ(c->Total(), 0);
}

TEST_F(CacheTest, RemoveStalePartsDeletesOnlyOldPartialFiles) {
  auto c = open();
  std::string oldID = base::Sha256Hex("old"), freshID = base::Sha256Hex("fresh"), done = base::Sha256Hex("done");
  write(c->Path(oldID) + ".part", "old");
  write(c->Path(freshID) + ".part", "fresh");
  write(c->Path(done), "done");
  auto eightDaysAgo = fs::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  // The age is set after the write, which would otherwise leave a fresh time. At 8 days it lies
  // past the 7-day limit used below.
  fs::last_write_time(c->Path(oldID) + ".part", eightDaysAgo);
  fs::last_write_time(c->Path(done), eightDaysAgo);  // complete files are never its business
  ASSERT_TRUE(c->Rescan());

  EXPECT_EQ(c->RemoveStaleParts(std::chrono::hours(24 * 7)), 1);
  EXPECT_FALSE(fs::exists(c->Path(oldID) + ".part"));
  EXPECT_TRUE(fs::exists(c->Path(freshID) + ".part"));
  EXPECT_TRUE(fs::exists(c->Path(done)));
  EXPECT_TRUE(c->Has(done));
}

TEST_F(CacheTest, RemoveRefusesWhatIsNotAContentID) {
  auto c = open();
  std::string id = base::Sha256Hex("a");
  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A path that would escape the cache must never reach the file system.
  write(tmp_ / "data/victim", "keep");
  for (std::string bad : {upper, id.substr(0, 10), std::string("../victim"), std::string("a\"b")}) {
    auto st = c->Remove(bad);
    ASSERT_FALSE(st) << bad;
    // The message quotes the ID and escapes a quote inside it, so a"b is shown as a\"b.
    EXPECT_EQ(st.error().Text(), "bad sha256 \"" + (bad == "a\"b" ? std::string("a\\\"b") : bad) + "\"");
  }
  EXPECT_TRUE(fs::exists(tmp_ / "data/victim"));
}

}  // namespace
}  // namespace cache
