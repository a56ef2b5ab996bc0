// What a connection sends back for one request, and the fault actions that every
// request type shares: edits of the reply tree by path and faults on the wire.
#pragma once

#include <string>

#include "pdp-sim/FaultPlan.h"
#include "pdp-sim/ReplyTree.h"

namespace sentrel::pdpsim {

struct Reply {
    WireFault wire = WireFault::None;
    int delayMs = 0;
    std::string body; // the set text; empty for Silence and Close
};

// Applies header:N, set:, fill: and omit: to the tree.
void applyTreeFaults(const FaultActions &faults, ReplyTree &reply);
// The reply to send: the rendered tree, or what a wire fault asks for instead.
Reply wireReply(const FaultActions &faults, const ReplyTree &reply);

} // namespace sentrel::pdpsim
