// Finding mpv and unpacking the player archive.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>

#include "helpers.h"
#include "player/discovery.h"

namespace player {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

TEST(ResolveMPV, SearchOrder) {
  testutil::TempDir dir;
  const fs::path exe = dir / "exe", pf = dir / "pf", local = dir / "local";
  auto onPath = [](const std::string& n) -> base::Result<std::string> { return "/usr/bin/" + n; };
  auto notOnPath = [](const std::string&) -> base::Result<std::string> { return base::Error("not found"); };
  MpvSearch s{notOnPath, exe.string(), {pf.string(), local.string()}};

  EXPECT_EQ(resolveMPV("/opt/none/mpv", s), "/opt/none/mpv") << "a path is taken as it stands";
  EXPECT_EQ(resolveMPV("mpv.exe", s), "mpv.exe");
  EXPECT_EQ(resolveMPV("mpv", s), "mpv") << "nothing installed";
  EXPECT_EQ(resolveMPV("mpv", MpvSearch{onPath, exe.string(), {}}), "/usr/bin/mpv");

  // Later places first, so each step shows it wins over the ones after it.
  touch(local / "Programs/mpv/mpv");
  EXPECT_EQ(resolveMPV("mpv", s), (local / "Programs/mpv/mpv").string());
  touch(local / "mpv/mpv");
  EXPECT_EQ(resolveMPV("mpv", s), (local / "mpv/mpv").string());
  touch(pf / "Programs/mpv/mpv");
  EXPECT_EQ(resolveMPV("mpv", s), (pf / "Programs/mpv/mpv").string());
  touch(pf / "mpv/mpv");
  EXPECT_EQ(resolveMPV("mpv", s), (pf / "mpv/mpv").string());
  // A folder "mpv" beside the executable is not the program; the one inside it is.
  fs::create_directories(exe / "mpv");
  EXPECT_EQ(resolveMPV("mpv", s), (pf / "mpv/mpv").string());
  touch(exe / "mpv/mpv");
  EXPECT_EQ(resolveMPV("mpv", s), (exe / "mpv/mpv").string());
  EXPECT_EQ(resolveMPV("mpv", MpvSearch{onPath, exe.string(), {}}), "/usr/bin/mpv") << "the search path comes first";

  testutil::TempDir dir2;
  touch(fs::path(dir2.path()) / "mpv");
  EXPECT_EQ(resolveMPV("mpv", MpvSearch{notOnPath, dir2.path(), {pf.string()}}), dir2 / "mpv");
}

struct Entry {
  std::string name;
  std::string content;  // ignored for directories (names ending in "/")
  bool executable = false;
};

std::vector<unsigned char> makeZip(const std::string& scratch, const std::vector<Entry>& entries) {
  const std::string path = scratch + "/archive.zip";
  std::error_code ec;
  fs::remove(path, ec);
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.name.ends_with("/")) {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (e.executable) zip_file_set_external_attributes(z, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, (0100755u << 16));
    }
    EXPECT_GE(idx, 0) << e.name << ": " << zip_strerror(z);
  }
  EXPECT_EQ(zip_close(z), 0);
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Every file under root with its content, relative names sorted.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    auto rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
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
  EXPECT_NE(fs::status(target / "mpv").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(target / "doc/notice.txt").permissions() & fs::perms::owner_exec, fs::perms::none);

  touch(target / "stale.dll");
  std::ofstream(target / "doc/notice.txt") << "changed by hand";
  r = extractArchive(zip, target.string());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(tree(target), want) << "the folder is replaced, not merged";
}

TEST(ExtractArchive, RefusesNamesThatLeaveTheTarget) {
  const std::vector<std::string> bad = {"../evil", "/abs",         "C:\\abs",  "c:evil",
                                        "\\abs",   "a/../../evil", "..\\evil", "ok/../../../etc/passwd"};
  for (const auto& name : bad) {
    testutil::TempDir dir;
    auto zip = makeZip(dir.path(), {{"first.txt", "1"}, {name, "pwned"}, {"last.txt", "3"}});
    const fs::path target = fs::path(dir.path()) / "t" / "mpv";
    auto r = extractArchive(zip, target.string());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Text(), "bad path in bundle: " + name);
    EXPECT_TRUE(fs::exists(target / "first.txt")) << "entries before the bad one stay";
    EXPECT_FALSE(fs::exists(target / "last.txt"));
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "t" / "evil"));
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "evil"));
  }
}

TEST(ExtractArchive, EmptyOrDamagedArchive) {
  testutil::TempDir dir;
  const fs::path target = fs::path(dir.path()) / "mpv";
  touch(target / "keep.txt");

  auto r = extractArchive({}, target.string());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "no archive in this build";
  EXPECT_TRUE(fs::exists(target / "keep.txt"));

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
