#pragma once
// The update loop: one of the paired activities. It stages the build that the manifest offers
// (signature first, then the download, checked against the signed hash and size), installs it at
// a quiet moment (no advertisement on air, inside the download window or outside opening hours)
// and asks the agent to stop with status 3 so that the new build starts on trial. The remote
// "update" command uses the same steps: a staging under way is shared by both (one download),
// and one lock keeps the two from installing at once.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/loop.h"
#include "base/any_json.h"
#include "base/context.h"
#include "base/error.h"

namespace date {
class time_zone;
}
namespace protocol {
struct AgentFile;
}

namespace agent {

class Agent;
struct CommandResult;

struct UpdatePeriods {
  base::Duration every = std::chrono::seconds(60);         // between passes of the loop
  base::Duration confirmAfter = std::chrono::seconds(60);  // a trial's shortest run before confirmation
  base::Duration trialLimit = std::chrono::minutes(15);    // from the install to the rollback
  base::Duration versionCheck = std::chrono::seconds(30);  // the new build's "version" run
  base::Duration download = std::chrono::hours(1);         // deadline of one build download
};

// Whether the shop is open at t by "hours.open" and "hours.close", read in zone (null: UTC).
// Missing, unreadable or equal hours: open all day. A close before the open spans midnight.
bool marketOpen(const base::AnyJSON& settings, const date::time_zone* zone, const base::Time& t);

class Updater {
 public:
  // Stages under dataDir/updates and keeps update.json in dataDir.
  Updater(Agent& a, std::string dataDir, UpdatePeriods p = {}, base::Clocks clocks = {});

  // The update loop: ends at once when this build cannot update itself, returns without an error
  // once it has ended the process, and with ctx's error when cancelled.
  base::Status Run(const base::Context& ctx);
  // One pass of staging and, at a quiet moment, installing; true when it ended the process.
  bool UpdateStep(const base::Context& ctx);
  // The trial check of a build on trial; true when it rolled back and ended the process.
  bool CheckTrial();
  // The remote "update" command.
  CommandResult Command(const base::Context& ctx);

  // Whether this build may update itself: a known path, a release key, a released version.
  bool UpdatesOn() const;

  struct Staged {
    std::string version;  // the offered version (empty: nothing offered)
    std::string path;     // the verified staged build (empty: nothing to install)
    std::optional<base::Error> err;
  };
  // Makes sure that the offered build is staged. force stages a version rolled back lately.
  // A staging under way is joined instead of started again.
  Staged Stage(const base::Context& ctx, bool force);
  // One staging, done by the caller; one at a time (through stage).
  Staged StagedUpdate(const base::Context& ctx, bool force);
  // Checks that the staged build starts as version, swaps it in and records the trial. Every
  // step is undone on failure. Needs mu_.
  base::Status Install(const std::string& version, const std::string& staged);
  // Downloads f into path (through path.part), checking its size and hash.
  base::Status DownloadBuild(const base::Context& ctx, const std::string& path, int64_t maxKbps,
                             const protocol::AgentFile& f);
  bool QuietMoment();
  void DropStaged();
  void SetUpdateStatus(const std::string& state, const std::string& version, const std::string& err = "");

  // Tests: called after each step of install that changes a file, with the step's name, so that
  // a test can see what a kill at that point would leave behind.
  std::function<void(const char*)> afterStep;

 private:
  bool replaceable() const;
  bool manifestFresh();
  void publishRecorded();
  base::Time now() const { return clocks_.Now(); }

  Agent& a_;
  std::string dir_;
  UpdatePeriods p_;
  base::Clocks clocks_;
  // Held by the loop's step and by the command around installing.
  std::mutex mu_;
  struct Staging;
  std::mutex stageMu_;
  std::shared_ptr<Staging> staging_;  // guarded by stageMu_: the staging under way
};

// Builds the updater, plugs its loop into a's activities and keeps it in a.Updates().
void UseUpdates(Agent& a, UpdatePeriods p = {}, base::Clocks clocks = {});

}  // namespace agent
