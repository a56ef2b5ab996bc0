/*
 * Turns a request's fault actions into what is sent back. applyTreeFaults edits the reply tree by
 * path, then wireReply renders the tree unless a wire fault puts garbage in its place or sends
 * nothing.
 */
#include "pdp-sim/SimReply.h"

namespace sentrel::pdpsim {

void applyTreeFaults(const FaultActions &faults, ReplyTree &reply) {
    if (faults.headerCode) reply.set("ResponseHeader/return_code", *faults.headerCode);
    for (const auto &[path, value] : faults.sets)
        reply.set(path, value);
    for (const auto &[path, length] : faults.fills)
        reply.set(path, std::string(length, '7'));
    // Omits run after the sets and fills, so an omitted path is removed even when a set or fill
    // above wrote it.
    for (const auto &path : faults.omits)
        reply.remove(path);
}

Reply wireReply(const FaultActions &faults, const ReplyTree &reply) {
    Reply out;
    out.wire = faults.wire;
    out.delayMs = faults.delayMs;
    if (faults.wire == WireFault::Garbage) {
        out.body = "<html><body>this is not a reply</body></html>\n";
    } else if (faults.wire != WireFault::Silence && faults.wire != WireFault::Close) {
        out.body = reply.render();
    }
    return out;
}

} // namespace sentrel::pdpsim
