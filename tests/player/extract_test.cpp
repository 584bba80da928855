// Unpacking the player archive: the tree it leaves, the names it refuses, and an archive that is
// empty or damaged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "helpers.h"
#include "player/discovery.h"
#include "zip_maker.h"

namespace player {
namespace {

namespace fs = std::filesystem;
using player_test::makeZip;

// Creates the parent folders first, since an ofstream does not make them and would silently write
// nothing. An existing file is truncated.
void putFile(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

// Every file under root with its content, relative names sorted.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // The generic form has forward slashes on Windows too, so one expected map serves both
    // systems.
    auto rel = fs::relative(e.path(), root).generic_string();
    if (e.is_directory()) {
      // The trailing slash tells a folder from a file of the same name, and makes an empty folder
      // such as "doc/" show up in the comparison.
      out[rel + "/"] = "";
    } else {
      std::ifstream f(e.path());
      out[rel] = std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  }
  return out;
}

TEST(ExtractArchive, UnpacksInOrderAndTwiceGivesTheSameTree) {
  testutil::TempDir dir;
  // Covers an executable entry, a folder entry, a file whose parent folders have no entries of
  // their own, and a name with "./" and a backslash, which must come out as plain/win.txt.
  auto zip = makeZip(dir.path(), {{"mpv", "#!/bin/sh\n", true},
                                  {"doc/", ""},
                                  {"doc/notice.txt", "notice"},
                                  {"mpv.d/fonts/fonts.conf", "<fontconfig/>"},
                                  {"./plain\\win.txt", "backslash"}});
  const fs::path target = fs::path(dir.path()) / "prog" / "mpv";
  auto r = extractArchive(zip, target.string());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  const std::map<std::string, std::string> want = {
      {"mpv", "#!/bin/sh\n"},         {"doc/", ""},
      {"doc/notice.txt", "notice"},   {"mpv.d/", ""},
      {"mpv.d/fonts/", ""},           {"plain/", ""},
      {"plain/win.txt", "backslash"}, {"mpv.d/fonts/fonts.conf", "<fontconfig/>"},
  };
  EXPECT_EQ(tree(target), want);
#ifndef _WIN32  // Windows has no mode bits
  EXPECT_NE(fs::status(target / "mpv").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(target / "doc/notice.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
#endif

  // One file the archive does not have and one it has with other content: merging would keep the
  // first, skipping existing files would keep the second.
  putFile(target / "stale.dll");
  std::ofstream(target / "doc/notice.txt") << "changed by hand";
  r = extractArchive(zip, target.string());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(tree(target), want) << "the folder is replaced, not merged";
}

TEST(ExtractArchive, RefusesNamesThatLeaveTheTarget) {
  // Parent steps, absolute paths and drive prefixes, with either slash. "a/../../evil" goes one
  // folder down and two up, so it ends beside the target although it starts inside.
  const std::vector<std::string> bad = {"../evil", "/abs",         "C:\\abs",  "c:evil",
                                        "\\abs",   "a/../../evil", "..\\evil", "ok/../../../etc/passwd"};
  for (const auto& name : bad) {
    // A new folder for each name, so that first.txt can only come from this round.
    testutil::TempDir dir;
    auto zip = makeZip(dir.path(), {{"first.txt", "1"}, {name, "pwned"}, {"last.txt", "3"}});
    const fs::path target = fs::path(dir.path()) / "t" / "mpv";
    auto r = extractArchive(zip, target.string());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Text(), "bad path in bundle: " + name);
    EXPECT_TRUE(fs::exists(target / "first.txt")) << "entries before the bad one stay";
    EXPECT_FALSE(fs::exists(target / "last.txt"));
    // The target is t/mpv, so "../evil" would land in t/evil; the next check looks one folder
    // higher.
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "t" / "evil"));
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "evil"));
  }
}

TEST(ExtractArchive, EmptyOrDamagedArchive) {
  testutil::TempDir dir;
  const fs::path target = fs::path(dir.path()) / "mpv";
  putFile(target / "keep.txt");

  // Empty input is a success that carries false, and the existing folder must stay as it was.
  auto r = extractArchive({}, target.string());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "no archive in this build";
  EXPECT_TRUE(fs::exists(target / "keep.txt"));

  // Starts with a zip entry's signature, so looking at the first four bytes is not enough to
  // reject it.
  const std::string junk = "PK\x03\x04 this is not a zip";
  r = extractArchive({reinterpret_cast<const unsigned char*>(junk.data()), junk.size()}, target.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::exists(target / "keep.txt")) << "a damaged archive deletes nothing";

  r = extractMPV(target.string());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, !playerArchive().empty()) << "only bundle builds carry an archive";
}

}  // namespace
}  // namespace player
