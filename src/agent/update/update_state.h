#pragma once
// The update state of the data directory (update.json): the trial run of a freshly installed
// build, its confirmation or rollback, and the versions rolled back lately. Also the start-up
// check that the run mode makes before anything else.
#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "platform/host.h"
#include "platform/process.h"

namespace agent {

inline constexpr const char* kPlatform = platform::kReleasePlatform;
// The staged build's file name.
inline const std::string kExeName = std::string("mirvane-agent") + platform::kExecutableSuffix;
// A rolled-back version is not staged again for this long, and its entry is then dropped.
inline constexpr auto kBadFor = std::chrono::hours(24);
// A trial not confirmed this long after the install is rolled back.
inline constexpr auto kTrialLimit = std::chrono::minutes(15);

// Where an installed update stands; written to update.json as "trial", "done", "rolled_back" or
// left out.
enum class UpdatePhase { None, Trial, Done, RolledBack };
std::string_view PhaseText(UpdatePhase phase);
// An unknown text reads as None.
UpdatePhase PhaseOf(std::string_view text);

struct UpdateState {
  std::string from;  // the version running when the update was installed
  std::string to;    // the version installed
  std::string old;   // the kept previous build's path
  UpdatePhase phase = UpdatePhase::None;
  base::Time startedAt;
  int starts = 0;                         // starts of the new build during its trial
  std::string reason;                     // why it was rolled back
  std::map<std::string, base::Time> bad;  // rolled-back versions and when
};

// A version with every character but ASCII letters, digits, "-", "." and "_" replaced by one
// "_". A text of dots alone becomes underscores too, so that it never names a directory above.
std::string safeVersion(std::string_view version);

// The state in dir's update.json; empty when the file is missing, unreadable or not a valid
// update state.
UpdateState loadUpdate(const std::string& dir);
// Drops bad entries older than a day (by now) and replaces update.json through a temporary file.
base::Status saveUpdate(const std::string& dir, UpdateState st, base::Time now = {});
// The text saveUpdate writes (without dropping anything).
std::string encodeUpdate(const UpdateState& st);

// Puts the kept build st.old back at exe and the rejected one beside it as exe.bad-<to>, then
// records the rollback in update.json. A failed rename leaves the files as they were.
base::Status rollback(const std::string& dir, const std::string& exe, const std::string& reason, UpdateState st,
                      base::Time now = {});

// The start-up check of a build on trial: counts the start and rolls back a build that crashed
// three times or was not confirmed within trialLimit of its install. True when it rolled back
// (the process must then end with status 3).
bool CheckUpdate(const std::string& dir, const std::string& exe, const std::string& version, base::Logger& log,
                 std::chrono::nanoseconds trialLimit = kTrialLimit, base::Time now = {});

// The SHA-256 of a file's content as 64 lower-case hex digits.
base::Result<std::string> fileSHA256(const std::string& path);
// Copies src's bytes into dst (created or truncated, mode 0755).
base::Status copyFile(const std::string& src, const std::string& dst);
// Deletes every exe.old-* and exe.bad-* beside exe; errors are ignored.
void cleanBinaries(const std::string& exe);

}  // namespace agent
