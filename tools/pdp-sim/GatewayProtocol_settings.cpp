// The gateway's client settings: each policy whose version differs from the one
// the client holds, read from its file.
#include "pdp-sim/GatewayPolicies.h"
#include "pdp-sim/GatewayProtocol.h"
#include "pdp-sim/GatewayRequest.h"
#include "pdp-sim/SimLog.h"

namespace sentrel::pdpsim {

// Only a session opened by a login gets policies; each one it gets is re-read from its file on
// this request.
void GatewayProtocol::answerSettings(Request &rq, ReplyTree &reply) {
    auto found = sessions_.find(rq.sessionId);
    rq.known = found != sessions_.end();
    // An unknown session learns nothing; the reply has no :updated_policies.
    reply.group("ResponseData");
    if (!rq.known) return;
    rq.user = found->second.user;
    reply.group("ResponseData/updated_policies");
    std::string error;
    const std::string base = "ResponseData/updated_policies/";

    RangePolicy range;
    // A read failure is only logged and leaves range.id empty, so the range policy is left out of
    // the reply.
    if (!gw_.rangesFile.empty() && !readRangePolicy(gw_.rangesFile, &range, &error))
        simLog("%s", error.c_str());
    // Sent only when its id differs from the version the client reported; a client that reports no
    // range version gets any non-empty range id.
    if (!range.id.empty() &&
        range.id != rq.value("RequestData/requested_policies_and_current_versions/range")) {
        reply.set(base + "range/id", range.id);
        reply.group(base + "range/settings");
        for (const auto &[from, to] : range.ranges) {
            ReplyTree::Node &entry = reply.append(base + "range/settings");
            // Each range becomes one entry with :from and :to children holding the text as written
            // in the file.
            for (const auto &[attr, value] : {std::pair{":from", from}, std::pair{":to", to}}) {
                entry.children.push_back(std::make_unique<ReplyTree::Node>());
                entry.children.back()->attr = attr;
                entry.children.back()->value = value;
            }
        }
    }

    GroupPolicy groups;
    if (!gw_.userGroupsFile.empty() &&
        !readGroupPolicy(gw_.userGroupsFile, found->second.user, &groups, &error))
        simLog("%s", error.c_str());
    // The same version check as for ranges, with the groups of this session's user only.
    if (!groups.id.empty() &&
        groups.id != rq.value("RequestData/requested_policies_and_current_versions/user_groups")) {
        reply.set(base + "user_groups/id", groups.id);
        reply.group(base + "user_groups/settings");
        for (const auto &group : groups.groups)
            reply.append(base + "user_groups/settings", group);
    }

    DesktopPolicy desktop;
    if (!gw_.desktopPolicyFile.empty() && !readDesktopPolicy(gw_.desktopPolicyFile, &desktop, &error))
        simLog("%s", error.c_str());
    if (!desktop.id.empty() &&
        desktop.id != rq.value("RequestData/requested_policies_and_current_versions/desktop")) {
        reply.set(base + "desktop/id", desktop.id);
        // The entry is moved into the tree, so desktop.entry is null afterwards.
        reply.group(base + "desktop/settings").children.push_back(std::move(desktop.entry));
    }
}

} // namespace sentrel::pdpsim
