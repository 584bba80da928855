#pragma once
// The remote commands that the server's operators send over the command channel.
#include <string>

#include "base/any_json.h"
#include "base/context.h"
#include "base/uuid.h"

namespace agent {

class Agent;

struct CommandResult {
  bool ok = false;
  base::AnyJSON result;  // always an object
};

// A command run at most once per ID: a recorded ID is answered from the record.
CommandResult execute(Agent& a, const base::Context& ctx, const std::string& name, const base::AnyJSON& args,
                      const base::UUID& id);
// One remote command; never fails itself: failures are in the result.
CommandResult runCommand(Agent& a, const base::Context& ctx, const std::string& name, const base::AnyJSON& args,
                         const base::UUID& id);

}  // namespace agent
