// The Windows file backend keeps the promises the rest of the agent relies on from Linux: an open
// file can be renamed and deleted by others, appends land at the end, both separators work, and
// errors read the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/file.h"
#include "support/helpers.h"

namespace {

namespace fs = std::filesystem;

std::string readAll(platform::File& f) {
  std::string out;
  char buf[256];
  for (;;) {
    auto n = f.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(WindowsFile, OpenFileCanBeRenamedAndDeleted) {
  testutil::TempDir tmp;
  // The log moves aside while it is open for writing, and keeps being written there.
  auto log = platform::File::Open(tmp / "agent.log", {.write = true, .create = true, .append = true});
  ASSERT_TRUE(log) << log.error().Text();
  ASSERT_TRUE(log->Write("one\n"));
  fs::rename(tmp / "agent.log", tmp / "agent.log.1");
  ASSERT_TRUE(log->Write("two\n"));
  ASSERT_TRUE(log->Close());
  EXPECT_EQ(testutil::slurp(tmp / "agent.log.1"), "one\ntwo\n");

  // A reader holding the old file keeps reading the old bytes. Windows 10 replaces the file
  // meanwhile, as Linux does; where the system refuses (Wine), the old file stays whole and the
  // temporary file goes.
  ASSERT_TRUE(platform::WriteFileAtomic(tmp / "control.json", "old"));
  auto reader = platform::File::Open(tmp / "control.json", {});
  ASSERT_TRUE(reader);
  auto replaced = platform::WriteFileAtomic(tmp / "control.json", "new");
  EXPECT_EQ(testutil::slurp(tmp / "control.json"), replaced ? "new" : "old");
  EXPECT_FALSE(fs::exists(tmp / "control.json.tmp"));
  EXPECT_EQ(readAll(*reader), "old");

  // Nor does it stop the file's deletion.
  std::error_code ec;
  EXPECT_TRUE(fs::remove(tmp / "control.json", ec)) << ec.message();
}

TEST(WindowsFile, AppendsLandAtTheEndWhoeverWrote) {
  testutil::TempDir tmp;
  const std::string path = tmp / "shared.log";
  auto a = platform::File::Open(path, {.write = true, .create = true, .append = true});
  auto b = platform::File::Open(path, {.write = true, .create = true, .append = true});
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a->Write("a"));
    ASSERT_TRUE(b->Write("bb"));
  }
  EXPECT_EQ(testutil::slurp(path), "abbabbabb");
  auto size = a->Size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 9);
}

TEST(WindowsFile, CreateNewResizeAndSeek) {
  testutil::TempDir tmp;
  const std::string path = tmp / "id";
  auto created = platform::File::CreateNew(path, 0600);
  ASSERT_TRUE(created);
  EXPECT_TRUE(*created);
  ASSERT_TRUE(platform::WriteFileAtomic(path, "0123456789"));
  created = platform::File::CreateNew(path, 0600);
  ASSERT_TRUE(created);
  EXPECT_FALSE(*created);
  EXPECT_EQ(testutil::slurp(path), "0123456789");

  auto f = platform::File::Open(path, {.write = true});
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Resize(4));
  ASSERT_TRUE(f->Seek(2));
  ASSERT_TRUE(f->Write("xy"));
  auto at = f->Position();
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, 4);
  ASSERT_TRUE(f->Sync());
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(testutil::slurp(path), "01xy");
}

TEST(WindowsFile, DirectoriesWithEitherSeparatorAndLinuxErrorTexts) {
  testutil::TempDir tmp;
  std::string nested = fs::path(tmp.path()).make_preferred().string() + "\\a/b\\c";
  ASSERT_TRUE(platform::MakeDirs(nested, 0700));
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
  EXPECT_TRUE(platform::MakeDirs(nested, 0700)) << "an existing directory is no error";

  ASSERT_TRUE(platform::WriteFileAtomic(tmp / "file", "x"));
  auto onFile = platform::MakeDirs(tmp / "file", 0700);
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().Text(), "mkdir " + (tmp / "file") + ": not a directory");

  auto missing = platform::File::Open(tmp / "missing", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + (tmp / "missing") + ": no such file or directory");

  // A second name for the same bytes, replacing what was there.
  ASSERT_TRUE(platform::WriteFileAtomic(tmp / "keep", "older"));
  ASSERT_TRUE(platform::KeepAs(tmp / "file", tmp / "keep"));
  EXPECT_EQ(testutil::slurp(tmp / "keep"), "x");
  EXPECT_TRUE(platform::CanWriteIn(tmp.path()));
  EXPECT_FALSE(platform::CanWriteIn(tmp / "nowhere"));
}

}  // namespace
