#include "agent/loop.h"

#include "agent/agent.h"

namespace agent {

LoopDeps::LoopDeps(Agent& a)
    : agent(&a), store(*a.State), api(a.Client), log(a.Log ? a.Log : base::Logger::Discard()) {}

}  // namespace agent
