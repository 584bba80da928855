// Finding mpv.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "helpers.h"
#include "player/discovery.h"

namespace player {
namespace {

namespace fs = std::filesystem;

// Makes the parent directories too. The file gets no execute permission, so the search has to
// accept any regular file.
void touch(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

TEST(ResolveMPV, SearchOrder) {
  testutil::TempDir dir;
  const fs::path exe = dir / "exe", pf = dir / "pf", local = dir / "local";
  // The lookup on the search path is passed in, so an mpv installed on the test machine has no
  // influence.
  auto onPath = [](const std::string& n) -> base::Result<std::string> { return "/usr/bin/" + n; };
  auto notOnPath = [](const std::string&) -> base::Result<std::string> { return base::Error("not found"); };
  // The lookup, the program's directory, then the base directories in order of preference.
  MpvSearch s{notOnPath, exe.string(), {pf.string(), local.string()}};

  EXPECT_EQ(resolveMPV("/opt/none/mpv", s), "/opt/none/mpv") << "a path is taken as it stands";
  // Only the bare name mpv starts a search; even mpv.exe is returned unchanged.
  EXPECT_EQ(resolveMPV("mpv.exe", s), "mpv.exe");
  EXPECT_EQ(resolveMPV("mpv", s), "mpv") << "nothing installed";
  EXPECT_EQ(resolveMPV("mpv", MpvSearch{onPath, exe.string(), {}}), "/usr/bin/mpv");

  // Later places first, so each step shows it wins over the ones after it.
  touch(local / "Programs/mpv/mpv");
  // Within a base directory mpv/mpv beats Programs/mpv/mpv, and both places in the first base beat
  // those in the second.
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
  // A fresh directory is needed, since exe already has a folder of that name. The file directly
  // beside the executable wins over pf, which still holds its copy.
  touch(fs::path(dir2.path()) / "mpv");
  EXPECT_EQ(resolveMPV("mpv", MpvSearch{notOnPath, dir2.path(), {pf.string()}}), dir2 / "mpv");
}

}  // namespace
}  // namespace player
