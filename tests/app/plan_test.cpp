// The "plan" command word, run as operators run it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <png.h>

#include "app/svg_doc.h"
#include "base/crypto.h"
#include "support/helpers.h"

extern char** environ;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The status is -1 for a process ended by a signal, the guard's SIGKILL included.
struct Outcome {
  int status = -1;
  std::string out, err;
};

using testutil::slurp;

// Writes a manifest before each test and runs command lines against it. stdout and stderr go to
// fixed file names that each run overwrites, so `run` hands back copies of their text.
class PlanCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    json music = json::array();
    // Forty tracks of 180 to 219 s come to 7980 s, or 133 minutes, against an open day of 14
    // hours, so the library has to repeat to fill it.
    for (int i = 0; i < 40; ++i) {
      // A digest in the right form is enough: the cached list names digests, and no track file is
      // created here.
      std::string asset = base::Sha256Hex("track-" + std::to_string(i));
      assets_.push_back(asset);
      music.push_back({{"id", "track-" + std::to_string(i)},
                       {"title", "Track " + std::to_string(i)},
                       {"artist", "Artist " + std::to_string(i % 9)},
                       {"kind", "audio"},
                       {"duration_ms", 180'000 + 1'000 * i},
                       {"renditions", json::array({{{"profile", "audio-128k"}, {"asset", asset}}})}});
    }
    json m = {{"player_id", "6f1c1b8e-4a5e-4c55-9f57-1a2b3c4d5e6f"},
              {"timezone", "Europe/Kyiv"},
              {"settings", {{"hours.open", "08:00"}, {"hours.close", "22:00"}}},
              {"outputs", json::array({{{"id", "audio-1"}, {"kind", "audio"}}})},
              {"music", music}};
    // The temporary stream is flushed and closed at the end of the statement, so the file is whole
    // before a run reads it.
    std::ofstream(tmp_ / "manifest.json") << m.dump();
  }

  // Runs the agent with `args`, or another program when the first argument starts with `/`, and
  // waits for its end. `args` must not be empty; it is taken by value because the agent's path may
  // be put in front.
  Outcome run(std::vector<std::string> args) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = (tmp_ / "stdout").string(), err = (tmp_ / "stderr").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (args[0][0] != '/') args.insert(args.begin(), MIRVANE_AGENT_EXE);
    // Taken after the insert, which can move the strings. Nothing may change `args` between here
    // and the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // A guard instead of a hang when the word is not dispatched as expected.
    int st = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(pid, &st, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        // Fails the test but goes on, so the caller still gets what the process had written.
        ADD_FAILURE() << "plan did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Outcome{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), slurp(err)};
  }
  std::string path(const char* name) const { return (tmp_ / name).string(); }

  testutil::TempDir dir_{"plan-cmd"};
  fs::path tmp_ = dir_.path();
  std::vector<std::string> assets_;
};

// Distinct assets, so repeats of a track count once. A slot without one adds the empty string,
// which counts too.
std::set<std::string> assetsOf(const json& tl) {
  std::set<std::string> out;
  for (const auto& s : tl["slots"]) out.insert(s.value("asset", ""));
  return out;
}

TEST_F(PlanCommand, PrintsTheDayFromTheCachedFiles) {
  std::ofstream cached(path("cached.txt"));
  for (int i = 0; i < 10; ++i) cached << assets_[static_cast<size_t>(i)] << "\n";
  // Closed by hand, as buffered lines could otherwise still be in memory when the child reads the
  // file.
  cached.close();

  auto r = run(
      {"plan", "-data", path("no-data-dir"), path("manifest.json"), "2024-06-10T12:00:00+03:00", path("cached.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  auto tl = json::parse(r.out);
  ASSERT_FALSE(tl["slots"].empty());
  // The instant given is 12:00, yet the plan starts at opening time: the instant picks the day,
  // and times are in the player's zone, +03:00 in June.
  EXPECT_EQ(tl["slots"][0]["start"], "2024-06-10T08:00:00+03:00");
  for (const auto& a : assetsOf(tl)) {
    EXPECT_NE(std::find(assets_.begin(), assets_.begin() + 10, a), assets_.begin() + 10) << "not cached: " << a;
  }
  EXPECT_FALSE(fs::exists(path("no-data-dir")));

  // Without the list every asset counts as present: more of the library is played.
  auto all = run({"plan", path("manifest.json"), "2024-06-10T12:00:00+03:00"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_GT(assetsOf(json::parse(all.out)).size(), 10u);
}

TEST_F(PlanCommand, Failures) {
  std::ofstream(path("bad.json")) << R"({"music": "not a list"})";
  std::ofstream(path("cached-bad.txt")) << "not-a-digest\n";
  // Status 1 is for input that cannot be used, 2 for a wrong command line. No files `a` to `d`
  // exist, so the 2 there shows that the arguments are counted before a file is opened. Where a
  // later argument is the bad one, those before it are good, so the failure is its own.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"manifest that does not decode", {"plan", path("bad.json")}, 1},
      {"missing manifest", {"plan", path("missing.json")}, 1},
      {"directory as manifest", {"plan", tmp_.string()}, 1},
      {"directory as cached list", {"plan", path("manifest.json"), "2024-06-10T12:00:00Z", tmp_.string()}, 1},
      {"bad instant", {"plan", path("manifest.json"), "noon"}, 1},
      {"bad cached list", {"plan", path("manifest.json"), "2024-06-10T12:00:00Z", path("cached-bad.txt")}, 1},
      {"no manifest named", {"plan"}, 2},
      {"too many arguments", {"plan", "a", "b", "c", "d"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_FALSE(r.err.empty());
  }
}

TEST_F(PlanCommand, DrawsTheSameTimelineAsSVG) {
  std::ofstream(path("cached.txt")) << assets_[0] << "\n" << assets_[1] << "\n" << assets_[2] << "\n";
  std::vector<std::string> args = {path("manifest.json"), "2024-06-10T12:00:00+03:00", path("cached.txt")};
  auto plain = run({"plan", args[0], args[1], args[2]});
  ASSERT_EQ(plain.status, 0) << plain.err;
  auto slots = json::parse(plain.out)["slots"].size();

  for (const char* form : {"-svg", "--svg"}) {
    auto r = run({"plan", form, path("day.svg"), args[0], args[1], args[2]});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    testutil::SvgDoc doc(slurp(path("day.svg")));
    ASSERT_TRUE(doc.Ok());
    EXPECT_EQ(doc.number("count(//s:g[@class='out'])"), 1);
    // A block per slot, beside the lane and the marks of the tracks left out for want of a file.
    EXPECT_EQ(doc.number("count(//s:g[@class='out']/s:rect[@class!='lane' and @class!='miss'])"), double(slots));
    // 37 of the 40 tracks are not in the list, yet the lane carries a single mark for them.
    EXPECT_EQ(doc.number("count(//s:g[@class='out']/s:rect[@class='miss'])"), 1);
    EXPECT_FALSE(fs::exists(path("day.svg.tmp")));
  }
  // "-" draws on standard output.
  auto out = run({"plan", "-svg=-", args[0], args[1], args[2]});
  ASSERT_EQ(out.status, 0) << out.err;
  // Compared byte for byte with the file from the last pass, so the drawing must not depend on
  // where it goes or hold anything that changes between runs.
  EXPECT_EQ(out.out, slurp(path("day.svg")));
}

TEST_F(PlanCommand, SVGFailures) {
  std::ofstream(path("bad.json")) << R"({"music": "not a list"})";
  // A failed run must leave this alone, so a manifest error has to show before the target is
  // replaced.
  std::ofstream(path("kept.svg")) << "an earlier picture";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"directory that does not exist", {"plan", "-svg", path("no/such/dir/day.svg"), path("manifest.json")}, 1},
      {"directory as the file", {"plan", "-svg", tmp_.string(), path("manifest.json")}, 1},
      {"manifest that does not decode", {"plan", "-svg", path("kept.svg"), path("bad.json")}, 1},
      {"flag without its file", {"plan", "-svg"}, 2},
      {"file but no manifest", {"plan", "-svg", path("day.svg")}, 2},
      {"flag of another word", {"status", "-svg", path("day.svg")}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_FALSE(r.err.empty());
  }
  // Nothing was written, and the earlier picture is whole.
  EXPECT_EQ(slurp(path("kept.svg")), "an earlier picture");
  EXPECT_FALSE(fs::exists(path("day.svg")));
  for (const auto& e : fs::directory_iterator(tmp_)) EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

// The demo manifest's day drawn and rendered to PNG by a Debian SVG renderer, as a person
// would open it: the picture has the drawing's size and shows more than a background.
TEST_F(PlanCommand, DemoDayRendersToAPicture) {
  // This program and the renderer need absolute paths, or `run` would hand them to the agent as
  // its word.
  auto m = run({MIRVANE_DEMO_SERVER_EXE, "-write-manifest", path("demo.json")});
  ASSERT_EQ(m.status, 0) << m.err;
  auto r = run({"plan", "-svg", path("demo.svg"), path("demo.json"), "2024-06-10T12:00:00Z"});
  ASSERT_EQ(r.status, 0) << r.err;
  testutil::SvgDoc doc(slurp(path("demo.svg")));
  ASSERT_TRUE(doc.Ok());
  int width = std::stoi(doc.Text("/s:svg/@width")), height = std::stoi(doc.Text("/s:svg/@height"));

  auto png = run({"/usr/bin/rsvg-convert", "-o", path("demo.png"), path("demo.svg")});
  ASSERT_EQ(png.status, 0) << "rsvg-convert (librsvg2-bin, scripts/install-deps.sh): " << png.err;
  // libpng's simplified reader wants the structure zeroed and its version set before the first
  // call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, path("demo.png").c_str())) << image.message;
  // Set between the two calls: the first fills in the file's own format, and this asks for three
  // bytes a pixel instead. PNG_IMAGE_SIZE depends on it, so the buffer is sized afterwards.
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows without padding, which the walk in steps of three relies on.
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
  EXPECT_EQ(int(image.width), width);
  EXPECT_EQ(int(image.height), height);
  // Music (blue) over much of the lane and ads (red), narrow blocks among it.
  size_t blue = 0, red = 0;
  for (size_t i = 0; i + 2 < pixels.size(); i += 3) {
    int cr = pixels[i], cg = pixels[i + 1], cb = pixels[i + 2];
    // Each match adds 1. Grey and white fail both tests because their channels are equal; (40, 90,
    // 200) is blue, since 200 > 80 and 200 > 110.
    blue += cb > cr + 40 && cb > cg + 20;
    red += cr > cg + 60 && cr > cb + 60;
  }
  // Blue has to cover more than twenty full rows' worth of pixels; ads are narrow, so a small
  // fixed count does for red.
  EXPECT_GT(blue, size_t(width) * 20);
  EXPECT_GT(red, 200u);
}

}  // namespace
