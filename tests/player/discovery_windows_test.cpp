// Where mpv is looked for on Windows: the same places as elsewhere, with the program's ".exe".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "helpers.h"
#include "player/discovery.h"

namespace player {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "MZ";
}

TEST(ResolveMPV, SearchOrderFindsTheExe) {
  testutil::TempDir dir;
  const fs::path exe = dir / "exe", pf = dir / "pf", local = dir / "local";
  auto notOnPath = [](const std::string&) -> base::Result<std::string> { return base::Error("not found"); };
  MpvSearch s{notOnPath, exe.string(), {pf.string(), local.string()}};
  EXPECT_EQ(resolveMPV("mpv", s), "mpv") << "nothing installed";
  touch(local / "mpv/mpv");  // no program without its extension
  EXPECT_EQ(resolveMPV("mpv", s), "mpv");

  // Later places first, so each step shows it wins over the ones after it.
  for (const fs::path& p : {local / "Programs/mpv/mpv.exe", local / "mpv/mpv.exe", pf / "Programs/mpv/mpv.exe",
                            pf / "mpv/mpv.exe", exe / "mpv/mpv.exe"}) {
    touch(p);
    EXPECT_EQ(fs::path(resolveMPV("mpv", s)), p);
  }
  // A folder "mpv.exe" beside the executable is not the program.
  fs::create_directories(exe / "mpv.exe");
  EXPECT_EQ(fs::path(resolveMPV("mpv", s)), exe / "mpv/mpv.exe");
  fs::remove(exe / "mpv.exe");
  touch(exe / "mpv.exe");
  EXPECT_EQ(fs::path(resolveMPV("mpv", s)), exe / "mpv.exe");
}

}  // namespace
}  // namespace player
