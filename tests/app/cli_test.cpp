// The executable as users start it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/helpers.h"

extern char** environ;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A started child and the files that take its output. The paths depend on `tmp` alone, so a later
// spawn into the same directory truncates them; read them before that.
struct Proc {
  pid_t pid = -1;
  fs::path out, err;
};

// Starts the agent without a shell, so arguments arrive exactly as given, and returns at once. The
// child is not reaped here: pass `pid` to WaitExit.
Proc spawn(const std::vector<std::string>& args, const fs::path& tmp, const std::vector<std::string>& env = {}) {
  Proc p;
  p.out = tmp / "stdout";
  p.err = tmp / "stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> all = {MIRVANE_AGENT_EXE};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers aim into the strings of `all`, which must not grow or change from here to the
  // spawn. posix_spawn needs a null pointer at the end of the list; the same goes for `envp`.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  EXPECT_EQ(posix_spawn(&p.pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  return p;
}

// The exit status, or -1 when the process had not ended within the guard time.
int WaitExit(pid_t pid, std::chrono::milliseconds guard = 10s) {
  auto end = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    // A child ended by a signal gives 128 plus its number, as in a shell: SIGTERM, 15, becomes
    // 143. A test that expects 0 thus also rejects a death by SIGTERM.
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(10ms);
  }
  // Killed and then reaped with a blocking wait, so a hung child neither outlives the test nor
  // stays a zombie.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

using testutil::slurp;

class Cli : public ::testing::Test {
 protected:
  testutil::TempDir dir_{"cli"};
  // Initialised from `dir_`, so it must stay declared after it.
  fs::path tmp = dir_.path();
  void SetUp() override { fs::create_directories(tmp / "units"); }
  struct Outcome {
    int status;
    std::string out, err;
  };
  // Puts a plain program in the place of systemctl: /bin/false fails on each call, /bin/true
  // succeeds. Output is read after the wait, when the child can write no more.
  Outcome run(const std::vector<std::string>& args, const std::string& systemctl = "/bin/false") {
    auto p = spawn(args, tmp, {"MIRVANE_SYSTEMD_DIR=" + (tmp / "units").string(), "MIRVANE_SYSTEMCTL=" + systemctl});
    int st = WaitExit(p.pid);
    return {st, slurp(p.out), slurp(p.err)};
  }
};

}  // namespace

TEST_F(Cli, VersionPrintsAndCreatesNothing) {
  auto r = run({"version", "-data", (tmp / "d").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0.1.2\n");
  EXPECT_FALSE(fs::exists(tmp / "d"));
}

TEST_F(Cli, UndefinedFlagPrintsErrorAndUsage) {
  auto r = run({"-nosuchflag"});
  // A bad flag is status 2 and a request for help is 0, though both print the usage on stderr.
  EXPECT_EQ(r.status, 2);
  // `rfind(text, 0)` can match at position 0 alone, so it tests a prefix; the flag list that
  // follows is not compared.
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -nosuchflag\nUsage of agent:\n", 0), 0u) << r.err;
  auto h = run({"-h"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.err.rfind("Usage of agent:\n", 0), 0u);
}

TEST_F(Cli, StatusWithoutServiceAndUnknownAction) {
  auto d = (tmp / "d").string();
  auto r = run({"status", "-data", d});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\n");
  EXPECT_EQ(r.err, "the service is not installed\n");
  // Control words also create the data directory and the log.
  EXPECT_TRUE(fs::exists(tmp / "d" / "agent.log"));
  // A word the program does not know is reported as a failed service action, with status 1 and not
  // the 2 of a bad flag.
  auto u = run({"frobnicate", "-data", d});
  EXPECT_EQ(u.status, 1);
  EXPECT_EQ(u.err, "Failed to frobnicate Mirvane Player: Unknown action frobnicate\n");
}

TEST_F(Cli, InstallRegistersTheResolvedPlayerAndTheTypedPlayerArguments) {
  auto d = (tmp / "d").string();
  auto r = run({"install", "-data", d, "-server", "https://s.example/", "-mpv", "mpv", "-mpv-args",
                "--ao=alsa  --audio-device=alsa/hw:1"},
               "/bin/true");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string unit = slurp(tmp / "units" / "mirvane-agent.service");
  // A bare `mpv` is written as its full path, so this needs mpv in /usr/bin. The double space in
  // the player arguments survives because they stay one quoted string, and the closing newline
  // shows that they come last on the line.
  EXPECT_NE(unit.find("\"run\" \"-data\" \"" + d +
                      "\" \"-server\" \"https://s.example/\" \"-mpv\" \"/usr/bin/mpv\" "
                      "\"-mpv-args\" \"--ao=alsa  --audio-device=alsa/hw:1\"\n"),
            std::string::npos)
      << unit;
  // systemctl succeeds here as well, so the refusal comes from the unit that the first install
  // left.
  auto again = run({"install", "-data", d}, "/bin/true");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Failed to install Mirvane Player: service mirvane-agent already exists\n");
}

TEST_F(Cli, RolesNotInThisBuildFailClearlyWithoutTouchingData) {
  for (const char* word : {"tray"}) {
    auto r = run({word, "-data", (tmp / "d").string()});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_FALSE(fs::exists(tmp / "d"));
}

TEST_F(Cli, DataDirectoryThatCannotBeCreated) {
  // A plain file as the parent makes the creation fail even for root, which a permission bit would
  // not.
  std::ofstream(tmp / "file") << "x";
  auto r = run({"run", "-data", (tmp / "file" / "d").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.err.empty());
}

TEST_F(Cli, DamagedDatabaseStopsRunWithItsError) {
  auto d = tmp / "data";
  fs::create_directories(d);
  // The file has to hold bytes: SQLite takes an empty one for a new database, while these lack its
  // header.
  std::ofstream(d / "agent.db") << std::string(8192, 'x');
  auto r = run({"run", "-data", d.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "state schema: file is not a database\n");
}

// Under systemd a run that ended while the process stays alive is never restarted.
TEST_F(Cli, RunWhoseCacheCannotOpenEndsTheProcessWithItsError) {
  auto d = tmp / "data";
  fs::create_directories(d);
  std::ofstream(d / "cache") << "a file where the cache directory belongs";
  auto r = run({"run", "-data", d.string(), "-server", "http://127.0.0.1:9/"});
  EXPECT_EQ(r.status, 1) << "the process stayed alive without its agent";
  EXPECT_FALSE(r.err.empty());
  EXPECT_NE(slurp(d / "agent.log").find("\"msg\":\"agent stopped\""), std::string::npos) << slurp(d / "agent.log");
}

TEST_F(Cli, UnwritableLogFileDoesNotStopTheAgent) {
  auto d = tmp / "data";
  fs::create_directories(d / "agent.log");  // cannot be opened as a file
  auto p = spawn({"run", "-data", d.string()}, tmp);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(d / "agent.db") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // The database shows that the start got past the log. The signal waits for it, so as not to
  // arrive before that point.
  ASSERT_TRUE(fs::exists(d / "agent.db"));
  kill(p.pid, SIGTERM);
  EXPECT_EQ(WaitExit(p.pid, 5s), 0);
}

TEST_F(Cli, RunCreatesItsFilesAndStopsOnSigterm) {
  auto d = tmp / "data";
  auto p = spawn({"run", "-data", d.string(), "-server", "http://127.0.0.1:9/"}, tmp);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(d / "agent.db") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(d / "agent.db"));
  // Stopped with the control API up, so that removing its file is part of the stop.
  ASSERT_TRUE(testutil::eventually([&] { return fs::exists(d / "control.json"); }));
  kill(p.pid, SIGTERM);
  // The checks below look at what the stop leaves behind, so the process has to be gone first.
  EXPECT_EQ(WaitExit(p.pid, 5s), 0);

  // Others may pass through to control.json by its name, never list or read the rest.
  EXPECT_EQ(fs::status(d).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  EXPECT_FALSE(fs::exists(d / "control.json"));
  EXPECT_EQ(fs::status(d / "agent.log").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(d / "agent.db").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((d / "agent.db").c_str(), &db), SQLITE_OK);
  std::vector<std::string> rows;
  // Keeps the first column of each row, with SQL NULL as an empty string. The 0 matters: another
  // value makes sqlite3_exec stop early.
  auto collect = [](void* out, int, char** vals, char**) {
    static_cast<std::vector<std::string>*>(out)->push_back(vals[0] ? vals[0] : "");
    return 0;
  };
  // WAL mode is stored in the database file, so a new connection still sees it after the agent has
  // closed. Both queries fill `rows`, the mode first.
  sqlite3_exec(db, "PRAGMA journal_mode", collect, &rows, nullptr);
  sqlite3_exec(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", collect, &rows, nullptr);
  sqlite3_close(db);
  // The exact set of tables, by name: a table added to the schema has to be added here.
  EXPECT_EQ(rows, (std::vector<std::string>{"wal", "cache_refs", "executed_commands", "kv", "playlog"}));

  // Whatever was logged is one JSON object per line, in the fixed field order.
  std::ifstream log(d / "agent.log");
  std::string line;
  while (std::getline(log, line)) {
    // ordered_json keeps the order of the text; plain json sorts its keys and would put `level`
    // before `time`.
    auto j = nlohmann::ordered_json::parse(line);
    auto it = j.begin();
    EXPECT_EQ(it.key(), "time");
    EXPECT_EQ((++it).key(), "level");
    EXPECT_EQ((++it).key(), "msg");
    EXPECT_EQ((++it).key(), "version");
    EXPECT_EQ(j["version"], "0.1.2");
  }
}
