// `mirvane-agent.exe setup` in a terminal under Wine (tmux, answers typed as a person would), in
// each of its languages, each run in a Wine prefix of its own: answer 1 leaves the service
// running, answer 2 the session task and answer 3 removes all but the data; each shows the pairing
// code of the agent it started (the fake management server's). A Linux program: scripts/wine-tests.sh
// runs it with the Windows build's directory in MIRVANE_WINDOWS_BUILD_DIR.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "e2e/agent_process.h"
#include "e2e/wine_prefix.h"
#include "fakes/fake_server.h"
#include "support/helpers.h"

namespace {

using namespace std::chrono_literals;
using e2e::waitFor;
using e2e::windowsPath;
using e2e::WinePrefix;
using e2e::WineRun;
namespace fs = std::filesystem;

// A terminal of its own tmux server, running one command; what it shows stays after the command ends.
class Terminal {
 public:
  Terminal(const fs::path& dir, const std::string& command) : dir_(dir) {
    socket_ = "mirvane-setup-" + std::to_string(::getpid()) + "-" + std::to_string(++count_);
    ok_ = tmux({"new-session", "-d", "-s", "w", "-x", "200", "-y", "60", command + "; echo '[ended]'; sleep 600"})
              .status == 0;
  }
  ~Terminal() { tmux({"kill-server"}); }

  bool ok() const { return ok_; }
  std::string Screen() const { return tmux({"capture-pane", "-p", "-J", "-t", "w", "-S", "-300"}).out; }
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) const {
    return waitFor([&] { return Screen().find(text) != std::string::npos; }, limit);
  }
  void Type(const std::string& line) const {
    if (!line.empty()) tmux({"send-keys", "-t", "w", "-l", line});
    tmux({"send-keys", "-t", "w", "Enter"});
  }

 private:
  WineRun tmux(std::vector<std::string> args) const {
    // The wizard writes UTF-8, whatever this process's locale says.
    args.insert(args.begin(), {"tmux", "-u", "-L", socket_});
    return e2e::runWith(args, {"LC_ALL=C.UTF-8"}, dir_, 30s);
  }
  static inline int count_ = 0;
  fs::path dir_;
  std::string socket_;
  bool ok_ = false;
};

struct Language {
  const char* locale;
  const char* choose;  // the question's word
  const char* code;    // the code's heading
  const char* removed;
};
const Language kUk{"uk_UA.UTF-8", "Оберіть", "КОД ПІДКЛЮЧЕННЯ:", "Плеєр видалено."};
const Language kRu{"ru_RU.UTF-8", "Выберите", "КОД ПОДКЛЮЧЕНИЯ:", "Плеер удалён."};
const Language kEn{"en_US.UTF-8", "Choose", "PAIRING CODE:", "The player is removed."};

class WineSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("MIRVANE_WINDOWS_BUILD_DIR");
    if (!build || !*build) GTEST_SKIP() << "MIRVANE_WINDOWS_BUILD_DIR names no Windows build";
    exe_ = windowsPath(fs::absolute(build) / "src/app/mirvane-agent.exe");
    wine_ = std::make_unique<WinePrefix>(fs::path(tmp_.path()) / "wine");
    ASSERT_TRUE(wine_->ok()) << "Wine could not make its prefix";
    fakes::PairingScript pairing;
    pairing.code = "K7Q2MX";
    pairing.pollsUntilPaired = 1000000;  // shows its code all along
    server_.SetPairing(pairing);
  }

  // The wizard in a terminal, in lang, up to its question. Wine takes the user's language, and
  // the terminal's character set, from the locale, which is made for the test.
  std::unique_ptr<Terminal> wizard(const Language& lang) {
    const fs::path locales = fs::path(tmp_.path()) / "locales";
    const std::string name = lang.locale;
    if (!fs::exists(locales / name)) {
      fs::create_directories(locales);
      WineRun made =
          e2e::runWith({"localedef", "-i", name.substr(0, name.find('.')), "-f", "UTF-8", (locales / name).string()},
                       {}, fs::path(tmp_.path()), 60s);
      EXPECT_TRUE(fs::exists(locales / name)) << "localedef: " << made.out << made.err;
    }
    std::string env = " LOCPATH=" + locales.string();
    for (const auto& e : wine_->env()) env += " '" + e + "'";
    auto t = std::make_unique<Terminal>(fs::path(tmp_.path()), "env LC_ALL=" + std::string(lang.locale) + env +
                                                                   " /usr/lib/wine/wine64 '" + exe_ +
                                                                   "' setup -server " + server_.URL());
    EXPECT_TRUE(t->ok());
    EXPECT_TRUE(t->WaitFor(std::string(lang.choose) + " [", 60s)) << t->Screen();
    return t;
  }

  fs::path programDir() const { return wine_->driveC("Program Files/Mirvane"); }
  fs::path dataDir() const { return wine_->driveC("ProgramData/Mirvane"); }
  std::string serviceState() const {
    WineRun r = wine_->Wine({"sc", "query", "mirvane-agent"});
    std::smatch m;
    static const std::regex state(R"(STATE\s*:\s*[0-9a-fA-F]+\s+(\w+))");
    return std::regex_search(r.out, m, state) ? m[1].str() : "";
  }
  std::string runKey() const {
    return wine_->Wine({"reg", "query", R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Run)", "/v", "Mirvane Tray"})
        .out;
  }
  fs::path taskFile() const { return wine_->driveC("windows/system32/tasks/Mirvane Player"); }

  testutil::TempDir tmp_{"wine-setup"};
  fakes::FakeServer server_;
  std::string exe_;
  std::unique_ptr<WinePrefix> wine_;
};

TEST_F(WineSetup, AnswerOneInstallsTheServiceAndShowsTheCode) {
  auto term = wizard(kEn);
  term->Type("1");
  ASSERT_TRUE(term->WaitFor("K 7 Q 2 M X", 60s)) << term->Screen();
  const std::string screen = term->Screen();
  EXPECT_NE(screen.find("Copying files to C:\\Program Files\\Mirvane…"), std::string::npos) << screen;
  EXPECT_NE(screen.find(std::string(kEn.code) + "\n\n      K 7 Q 2 M X\n\n  Enter it in the admin"), std::string::npos)
      << screen;
  EXPECT_TRUE(fs::exists(programDir() / "mirvane-agent.exe"));
  EXPECT_EQ(serviceState(), "RUNNING");
  EXPECT_NE(runKey().find("conhost.exe\" --headless \"C:\\Program Files\\Mirvane\\mirvane-agent.exe\" tray"),
            std::string::npos)
      << runKey();
  EXPECT_FALSE(fs::exists(taskFile()));
  term->Type("");
  EXPECT_TRUE(term->WaitFor("[ended]", 30s)) << term->Screen();
}

TEST_F(WineSetup, AnswerTwoRegistersTheSessionTask) {
  auto term = wizard(kRu);
  term->Type("2");
  ASSERT_TRUE(term->WaitFor("Запускаю плеер…", 60s)) << term->Screen();
  // Wine keeps the task but never starts it: the test starts what the task names, as the Task
  // Scheduler would at log-on, and the wizard shows that agent's code.
  ASSERT_TRUE(waitFor([&] { return fs::exists(taskFile()); }, 30s)) << term->Screen();
  // Wine keeps the task in a form of its own (UTF-8, its own layout, its own defaults beside
  // what it took from ours): the task's exact XML is the unit test's, with a stand-in schtasks.
  const std::string kept = e2e::slurp(taskFile());
  EXPECT_NE(kept.find("<Task version=\"1.2\""), std::string::npos) << kept;
  EXPECT_NE(kept.find("<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"), std::string::npos) << kept;
  EXPECT_NE(kept.find("<Description>Mirvane Player: sound and screens in the user"), std::string::npos) << kept;
  e2e::AgentProcess session;
  std::vector<std::string> argv = {"env"};
  for (const auto& e : wine_->env()) argv.push_back(e);
  argv.insert(argv.end(), {"/usr/lib/wine/wine64", "C:\\Program Files\\Mirvane\\mirvane-agent.exe", "watch", "-data",
                           "C:\\ProgramData\\Mirvane", "-server", server_.URL()});
  fs::create_directories(fs::path(tmp_.path()) / "session");
  ASSERT_TRUE(session.spawn(fs::path(tmp_.path()) / "session", argv));
  ASSERT_TRUE(term->WaitFor("K 7 Q 2 M X", 60s)) << term->Screen();
  EXPECT_NE(term->Screen().find(kRu.code), std::string::npos);
  EXPECT_EQ(serviceState(), "");
  EXPECT_NE(runKey().find("Mirvane Tray"), std::string::npos) << runKey();
  term->Type("");
  EXPECT_TRUE(term->WaitFor("[ended]", 30s)) << term->Screen();
}

TEST_F(WineSetup, AnswerThreeRemovesAllButTheData) {
  {
    auto term = wizard(kUk);
    term->Type("1");
    ASSERT_TRUE(term->WaitFor("K 7 Q 2 M X", 60s)) << term->Screen();
    EXPECT_NE(term->Screen().find(kUk.code), std::string::npos);
    term->Type("");
    ASSERT_TRUE(term->WaitFor("[ended]", 30s)) << term->Screen();
  }
  ASSERT_EQ(serviceState(), "RUNNING");
  auto term = wizard(kUk);
  term->Type("3");
  ASSERT_TRUE(term->WaitFor(kUk.removed, 60s)) << term->Screen();
  EXPECT_EQ(serviceState(), "");
  EXPECT_FALSE(fs::exists(programDir()));
  EXPECT_TRUE(fs::exists(dataDir() / "agent.log"));
  EXPECT_EQ(runKey().find("Mirvane Tray"), std::string::npos) << runKey();
  term->Type("");
  EXPECT_TRUE(term->WaitFor("[ended]", 30s)) << term->Screen();
}

}  // namespace
