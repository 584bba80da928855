#pragma once
// The setup wizard (the `setup` word): installs the player as a system service or in the user's
// session, or removes it, and shows the pairing code of the new agent.
#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/flags.h"
#include "base/error.h"
#include "platform/service.h"
#include "platform/session.h"

namespace tray {
struct TrayStatus;
}

namespace app {

using SetupTexts = std::map<std::string, std::string, std::less<>>;
// The texts of a language ("uk", "ru", anything else English), and of the user's language
// (LANGUAGE, LC_ALL, LC_MESSAGES, LANG, as the tray chooses).
const SetupTexts& setupTexts(std::string_view lang);
const SetupTexts& setupTexts();
// The five of them that name the system's facilities and paths ("mode_service", "mode_session",
// "removed", "copying", "need_admin"), in lang; each system's own file has them.
const SetupTexts& systemSetupTexts(std::string_view lang);
// The language of the texts for the user's preferred interface languages, the first preferred
// first: the first one's name beginning "uk" gives "uk", "ru" gives "ru", anything else "en".
std::string_view setupLanguage(const std::vector<std::string>& preferred);
// The texts this system's installation adds to those eighteen, in the language of t (one of
// setupTexts' tables; English for any other): "removed_package", "no_desktop_user",
// "tray_next_login", "session_next_login", "paired_now".
const SetupTexts& setupExtras(const SetupTexts& t);

// The text of key in t (every table has every key).
const std::string& text(const SetupTexts& t, std::string_view key);
// One line of the input; nullopt at its end.
std::optional<std::string> readLine(std::istream& in);
// p resolved as far as it exists, so that two names of one file compare equal.
std::string sameFile(const std::string& p);

// The answer to the one question: '1', '2' or '3'. line is what was typed, nullopt at the end of
// the input; an empty line takes def. Anything else fails with `bad_choice`.
base::Result<char> parseChoice(const std::optional<std::string>& line, char def, const SetupTexts& t);

// The characters of s with one space between each two (whole UTF-8 characters).
std::string spaced(std::string_view s);

struct SetupIO {
  std::istream& in;
  std::ostream& out;
};
// Prints "\n  Enter…" and waits for one line (or the end of the input).
void pause(SetupIO& io);

// Runs argv with this terminal and waits: its exit status, an error when it cannot be started.
using RunProgram = std::function<base::Result<int>(const std::vector<std::string>&)>;
// Runs `exe setup -server <server>` again with administrator rights, through pkexec, else sudo;
// when neither gives them, prints `need_admin` and pauses. Never fails: this process ends either way.
void elevate(const SetupTexts& t, SetupIO& io, const std::string& exe, const std::string& server,
             const RunProgram& run);

// Copies the running executable self to dest through dest + ".new"; nothing when they are the
// same file.
base::Status copySelf(const std::string& self, const std::string& dest);
// Copies what the roles need into programDir: the executable self and, when the build has one
// beside it, the tray's desktop module.
base::Status copyProgram(const std::string& self, const std::string& programDir);

struct CodeWait {
  std::chrono::nanoseconds every = std::chrono::seconds(1);
  int attempts = 40;
  int offlineFrom = 20;  // the attempt from which a paired agent that is offline ends the wait
};
// Waits for the pairing code the new agent writes into dataDir, or for the agent of this version
// to report itself paired; status asks the agent (nullopt: no answer). True when it showed a code.
bool waitForCode(const SetupTexts& t, std::ostream& out, const std::string& dataDir, const std::string& version,
                 const CodeWait& wait, const std::function<std::optional<tray::TrayStatus>()>& status);

// The pause after a code is shown: while it waits for Enter it keeps asking the agent of this
// version, every `every`, and says so on the screen once it is paired.
void pauseUntilPaired(const SetupTexts& t, SetupIO& io, const std::string& version, std::chrono::nanoseconds every,
                      const std::function<std::optional<tray::TrayStatus>()>& status);

// What the agent of dataDir says of itself (GET /status with the token of its control.json);
// nullopt without an answer.
std::optional<tray::TrayStatus> agentStatus(const std::string& dataDir);

struct SetupOptions {
  std::string server;
  std::string version;
  std::string self;        // the running executable
  std::string programDir;  // the installed executable and player live here
  std::string dataDir;
  platform::SystemdPaths systemd;
  platform::SessionPaths session;
  CodeWait wait;
  std::chrono::nanoseconds settle = std::chrono::seconds(1);  // after ending the old processes
  std::string taskkill = "taskkill";                          // Windows: ends the old processes by name
  // Starts `exe tray` detached, as the user running this process.
  std::function<base::Status(const std::string& exe)> startTray;
  std::function<const char*(const char*)> getenv;
  // Whether the package manager owns the installed executable: then removing leaves the
  // package's files to it. Unset: not from a package.
  std::function<bool(const std::string& exe)> fromPackage;
};

// The wizard after the elevation check.
base::Status runSetup(const SetupTexts& t, SetupIO& io, const SetupOptions& o);

// The `setup` word: elevation, the wizard, and its error and pause; the exit status.
int SetupMain(const CommandLine& line, const std::string& version);

}  // namespace app
