// Where mpv is looked for on Windows: the same places as elsewhere, with the program's ".exe";
// and a player archive unpacked beside the program, found there and started.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "helpers.h"
#include "platform/process.h"
#include "player/discovery.h"
#include "zip_maker.h"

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

std::string bytesOf(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// The archive of a bundle build as the wizard unpacks it into the program's folder: the agent
// then finds the unpacked mpv.exe beside itself and starts it.
TEST(ExtractArchive, AnUnpackedPlayerIsFoundAndStarts) {
  testutil::TempDir dir;
  const fs::path fake = fs::path(*platform::ExecutablePath()).parent_path() / "mpv.exe";
  const std::string program = bytesOf(fake);
  ASSERT_FALSE(program.empty());
  auto zip = player_test::makeZip(dir.path(), {{"mpv.exe", program},
                                               {"d3dcompiler_43.dll", std::string(4096, 'd')},
                                               {"mpv/", ""},
                                               {"mpv/fonts.conf", "<fontconfig/>"},
                                               {"doc/notice.txt", "notice"}});
  const fs::path programDir = fs::path(dir.path()) / "Mirvane Player";
  auto r = extractArchive(zip, (programDir / "mpv").string());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(bytesOf(programDir / "mpv/mpv.exe"), program);
  EXPECT_EQ(bytesOf(programDir / "mpv/d3dcompiler_43.dll"), std::string(4096, 'd'));
  EXPECT_EQ(bytesOf(programDir / "mpv/mpv/fonts.conf"), "<fontconfig/>");

  auto notOnPath = [](const std::string&) -> base::Result<std::string> { return base::Error("not found"); };
  const std::string found = resolveMPV("mpv", MpvSearch{notOnPath, programDir.string(), {}});
  EXPECT_EQ(fs::path(found), programDir / "mpv/mpv.exe");
  auto p = platform::Process::Start(found, {"--idle", "--input-ipc-server=\\\\.\\pipe\\mirvane-mpv-unpacked"});
  ASSERT_TRUE(p) << p.error().Text();
  // The fake notes its start beside itself.
  EXPECT_TRUE(testutil::eventually(
      [&] { return bytesOf(programDir / "mpv/starts").find("mirvane-mpv-unpacked") != std::string::npos; }));
  (void)(*p)->Kill();
  (*p)->Wait();
}

// A damaged entry is caught by its check, not unpacked as garbage.
TEST(ExtractArchive, ADamagedEntryFailsItsCheck) {
  testutil::TempDir dir;
  const std::string text(10000, 'a');
  auto zip = player_test::makeZip(dir.path(), {{"mpv.exe", text}});
  // The deflated bytes start after the local header (30 bytes) and the name.
  zip[30 + 7 + 2] ^= 0x55;
  auto r = extractArchive(zip, (fs::path(dir.path()) / "mpv").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("read mpv.exe: ")) << r.error().Text();
}

}  // namespace
}  // namespace player
