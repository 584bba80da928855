/*
 * Checks replacing, creating, reading, renaming and logging to files against a real file system.
 * Each test builds its own temporary directory, runs a call there, then inspects the outcome
 * separately with stat, std::filesystem or a fresh read of the content. Tests that compare
 * permission bits set the umask first, since it belongs to the whole process and would otherwise
 * make the results depend on the environment. Where error texts are compared, they begin with the
 * operation that failed, so that wording is part of what the tests hold fixed.
 */
#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "platform/log_file.h"
#include "support/helpers.h"

namespace fs = std::filesystem;

namespace {

// A failed stat gives 0, so a missing file shows up as a wrong mode in the comparisons below.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type: a regular file's 0100644 becomes 0644.
  return st.st_mode & 07777;
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next call. An existing file is truncated but keeps its mode.
void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Sets the umask for one test and puts the old one back.
class Umask {
 public:
  // umask() returns the previous mask, so one call both sets the new one and remembers the old.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(WriteFileAtomic, ReplacesTheWholeFileWithItsMode) {
  testutil::TempDir tmp;
  // This mask tells the two ways of setting a mode apart: 0666 stays 0666 when exact, but becomes
  // 0666 & ~022 = 0644 when the umask applies.
  Umask mask(022);
  struct Case {
    const char* name;
    platform::ReplaceOptions opts;
    // Differs from the wanted mode in every case, so a mode carried over from the replaced file
    // would be noticed.
    unsigned oldMode;
    unsigned want;
  } cases[] = {
      {"exact bits narrow an older file", {.mode = 0600}, 0666, 0600},
      {"exact bits pass the umask", {.mode = 0666}, 0600, 0666},
      {"the umask narrows a new file", {.mode = 0666, .exactMode = false}, 0600, 0644},
      {"synced, with its directory", {.mode = 0640, .sync = true, .syncDir = true}, 0644, 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp / "f";
    // Longer than "new", so overwriting without truncating would leave a visible tail.
    put(path, "a much longer earlier content");
    ASSERT_EQ(::chmod(path.c_str(), c.oldMode), 0);
    ASSERT_TRUE(platform::WriteFileAtomic(path, "new", c.opts));
    EXPECT_EQ(testutil::slurp(path), "new");
    EXPECT_EQ(modeOf(path), c.want);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
}

TEST(WriteFileAtomic, AFailureLeavesTheOldFileAndNoTemporaryOne) {
  testutil::TempDir tmp;
  // The symlink case points here. The content is read again at the end to show that nothing was
  // written through the link.
  put(tmp / "target", "link target");
  struct Case {
    const char* name;
    std::string path;
    // Runs just before its own case, to put the obstacle in place.
    std::function<void()> setUp;
    std::string errStart;
  } cases[] = {
      {"directory that does not exist", tmp / "no/such/f", [] {}, "open " + tmp / "no/such/f.tmp"},
      // The rename fails: a file cannot take a directory's place.
      {"a directory at the path", tmp / "dir", [&] { fs::create_directory(tmp / "dir"); }, "rename " + tmp / "dir.tmp"},
      {"a link planted at the temporary name", tmp / "secret",
       [&] { fs::create_symlink(tmp / "target", tmp / "secret.tmp"); }, "open " + tmp / "secret.tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    auto st = platform::WriteFileAtomic(c.path, "new", {.mode = 0600, .noFollow = true});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with(c.errStart)) << st.error().Text();
    // exists() follows links, and the planted one leads to a real file, so it would count as a
    // leftover. The link was there before the call and may stay; a temporary file that is not a
    // link may not.
    EXPECT_FALSE(fs::exists(c.path + ".tmp") && !fs::is_symlink(c.path + ".tmp"));
  }
  EXPECT_TRUE(fs::is_directory(tmp / "dir"));
  EXPECT_EQ(testutil::slurp(tmp / "target"), "link target");
}

// Nothing commits the replacement, so leaving the inner block destroys the object and must remove
// its temporary file.
TEST(ReplacingFile, DroppedUncommittedItLeavesThePathAlone) {
  testutil::TempDir tmp;
  const std::string path = tmp / "build";
  put(path, "old");
  {
    auto f = platform::ReplacingFile::Create(path, {.tempSuffix = ".part"});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->TempPath(), path + ".part");
    ASSERT_TRUE(f->Write("half of it"));
    // Written data sits under the temporary name while the real path still holds the old content.
    EXPECT_TRUE(fs::exists(path + ".part"));
  }
  EXPECT_FALSE(fs::exists(path + ".part"));
  EXPECT_EQ(testutil::slurp(path), "old");
}

TEST(File, CreateNewKeepsAnExistingFile) {
  testutil::TempDir tmp;
  // Would cut 0640 down to 0600, so finding 0640 shows that the requested bits are applied
  // exactly.
  Umask mask(077);
  auto made = platform::File::CreateNew(tmp / "db", 0640);
  ASSERT_TRUE(made);
  // Two answers in one: the outer result says whether the call worked, the inner bool whether it
  // made the file. An existing file is therefore false, not an error.
  EXPECT_TRUE(*made);
  EXPECT_EQ(modeOf(tmp / "db"), 0640u);
  put(tmp / "db", "data");
  auto again = platform::File::CreateNew(tmp / "db", 0600);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(testutil::slurp(tmp / "db"), "data");
  EXPECT_EQ(modeOf(tmp / "db"), 0640u);
}

TEST(File, ReadsSeeksAndReportsErrorsByPath) {
  testutil::TempDir tmp;
  put(tmp / "f", "0123456789");
  auto f = platform::File::Open(tmp / "f", {});
  ASSERT_TRUE(f);
  // The fallback cannot equal the expected size, so a failed call fails the comparison too.
  EXPECT_EQ(f->Size().value_or(-1), 10);
  ASSERT_TRUE(f->Seek(7));
  char buf[8];
  auto n = f->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  // Only three of the ten bytes remain after offset 7, so the read is shorter than the buffer.
  EXPECT_EQ(std::string(buf, *n), "789");
  // The end of the file is a successful read of zero bytes, not an error.
  EXPECT_EQ(f->Read(buf, sizeof buf).value_or(99), 0u);
  // A file opened for reading refuses writes, and says which file.
  auto w = f->Write("x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Text().starts_with("write " + tmp / "f" + ": ")) << w.error().Text();
  ASSERT_TRUE(f->Close());
  // Closing again succeeds.
  EXPECT_TRUE(f->Close());

  auto missing = platform::File::Open(tmp / "missing", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + tmp / "missing" + ": no such file or directory");
}

TEST(KeepAs, GivesASecondNameAndReplacesAnOldOne) {
  testutil::TempDir tmp;
  put(tmp / "exe", "build 2");
  put(tmp / "exe.old", "build 1");
  ASSERT_TRUE(platform::KeepAs(tmp / "exe", tmp / "exe.old"));
  EXPECT_EQ(testutil::slurp(tmp / "exe.old"), "build 2");
  put(tmp / "fresh", "build 3");
  ASSERT_TRUE(platform::ReplaceExecutable(tmp / "fresh", tmp / "exe"));
  EXPECT_EQ(testutil::slurp(tmp / "exe"), "build 3");
  // The replacement must put a new file at the name. Writing into the old one in place would also
  // change what a second name for it shows.
  EXPECT_EQ(testutil::slurp(tmp / "exe.old"), "build 2");
  EXPECT_FALSE(fs::exists(tmp / "fresh"));

  // Nothing to keep: nothing is left at the second name, not even the one that was there.
  EXPECT_FALSE(platform::KeepAs(tmp / "missing", tmp / "exe.old"));
  EXPECT_FALSE(fs::exists(tmp / "exe.old"));
  EXPECT_FALSE(platform::ReplaceExecutable(tmp / "missing", tmp / "exe"));
  EXPECT_EQ(testutil::slurp(tmp / "exe"), "build 3");
}

TEST(MakeDirs, CreatesEachMissingPartOrSaysWhatIsInTheWay) {
  testutil::TempDir tmp;
  Umask mask(022);
  ASSERT_TRUE(platform::MakeDirs(tmp / "a/b/c", 0700));
  EXPECT_EQ(modeOf(tmp / "a"), 0700u);
  // The requested mode goes to the intermediate directories as well as the last one.
  EXPECT_EQ(modeOf(tmp / "a/b/c"), 0700u);
  // Directories already there are left as they are.
  EXPECT_TRUE(platform::MakeDirs(tmp / "a/b", 0755));
  EXPECT_EQ(modeOf(tmp / "a/b"), 0700u);

  // A plain file blocks the way twice below: as the path itself and as a parent of it.
  put(tmp / "file", "x");
  struct Case {
    std::string dir;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {tmp / "file", "mkdir " + tmp / "file" + ": not a directory"},
           {tmp / "file/sub", "mkdir " + tmp / "file/sub" + ": not a directory"},
           {"", "mkdir: empty directory name"},
       }) {
    auto st = platform::MakeDirs(c.dir, 0700);
    ASSERT_FALSE(st) << c.dir;
    EXPECT_EQ(st.error().Text(), c.err);
  }

  // One level only: the parent must exist, whatever is at the path itself is no error.
  EXPECT_TRUE(platform::MakeDir(tmp / "file", 0700));
  auto orphan = platform::MakeDir(tmp / "none/sub", 0700);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().Text(), "mkdir " + tmp / "none/sub" + ": no such file or directory");
}

TEST(LogFileWriter, AppendsToAPrivateFile) {
  testutil::TempDir tmp;
  // With nothing masked, the 0600 checked below has to come from the writer itself.
  Umask mask(0);
  put(tmp / "agent.log", "earlier\n");
  {
    auto w = platform::LogFileWriter(tmp / "agent.log");
    ASSERT_TRUE(w) << w.error().Text();
    auto copy = *w;  // the file stays open while any copy is held
    // Drops the first writer, leaving the copy as the sole holder of the open file.
    w = base::Error("gone");
    EXPECT_TRUE(copy("one\n"));
    EXPECT_TRUE(copy("two\n"));
  }
  EXPECT_EQ(testutil::slurp(tmp / "agent.log"), "earlier\none\ntwo\n");
  ASSERT_TRUE(platform::LogFileWriter(tmp / "fresh.log"));
  EXPECT_EQ(modeOf(tmp / "fresh.log"), 0600u);

  // Past its bound the log moves aside once, replacing the older one, and starts afresh.
  {
    // With a bound of 10, the first two lines fill the log exactly and "cccc" starts a new one.
    // The long line then pushes out "cccc" and "dddd", and is written whole though it exceeds the
    // bound alone. "f" moves it aside in turn, so just the last two lines survive.
    auto w = platform::LogFileWriter(tmp / "bounded.log", 10);
    ASSERT_TRUE(w);
    for (const char* line : {"aaaa\n", "bbbb\n", "cccc\n", "dddd\n", "eeeeeeeeeeeeeeee\n", "f\n"})
      EXPECT_TRUE((*w)(line));
  }
  EXPECT_EQ(testutil::slurp(tmp / "bounded.log.1"), "eeeeeeeeeeeeeeee\n");
  EXPECT_EQ(testutil::slurp(tmp / "bounded.log"), "f\n");
  EXPECT_EQ(modeOf(tmp / "bounded.log"), 0600u);
  {
    // A file already past the bound moves aside at the first line.
    auto w = platform::LogFileWriter(tmp / "bounded.log", 1);
    ASSERT_TRUE(w);
    EXPECT_TRUE((*w)("g\n"));
  }
  EXPECT_EQ(testutil::slurp(tmp / "bounded.log.1"), "f\n");
  EXPECT_EQ(testutil::slurp(tmp / "bounded.log"), "g\n");

  // A path that cannot be opened fails when the writer is made, not at the first line.
  fs::create_directories(tmp / "dir.log");
  auto dir = platform::LogFileWriter(tmp / "dir.log");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "open " + tmp / "dir.log" + ": is a directory");
}

}  // namespace
