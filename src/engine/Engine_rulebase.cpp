// Rule-base server selection. Choosing a PDP by the machine's address is not
// built yet: the hooks keep their contracts so the flows can call them, and with
// the rule base in force the front ends leave the host empty, so initialize
// reports "Failed retrieving server" instead of contacting a wrong PDP.
#include "engine/Engine.h"
#include "log/DebuggingMessages.h"

namespace sentrel {

void Engine::resetPdpRuleBase() {
    std::lock_guard lock(fieldsMutex_);
    pdpRuleBase_.clear();
    haveRuleBase_ = false;
    currPdpRule_.clear();
    haveCurrPdpRule_ = false;
    pdpServerIdx_ = 0;
}

void Engine::getPdpFromRuleBase() {
    // Host and port stay as the server configuration set them.
}

} // namespace sentrel
