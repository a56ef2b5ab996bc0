/*
 * Decides whether the user running the tool may skip the desktop policy. mayIgnoreDesktopPolicy
 * holds the rule. thisUserMayIgnoreDesktopPolicy gathers the exempt group's id and the process's
 * real uid and groups, then applies the rule.
 */
#include "PolicyExemption.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>

namespace tunnelcli {

bool mayIgnoreDesktopPolicy(uid_t uid, std::optional<gid_t> exemptGroup, const std::vector<gid_t> &groups) {
    // Root is exempt whether or not the group exists.
    if (uid == 0) return true;
    return exemptGroup && std::find(groups.begin(), groups.end(), *exemptGroup) != groups.end();
}

bool thisUserMayIgnoreDesktopPolicy() {
    std::optional<gid_t> exempt;
    // With no such group, exempt stays empty and only root qualifies.
    if (const group *g = getgrnam(kPolicyExemptGroup)) exempt = g->gr_gid;
    std::vector<gid_t> groups{getgid()};
    // The second getgroups call may return fewer entries than counted, so only got entries are
    // used; a failure leaves just the primary group.
    const int count = getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> supplementary(static_cast<size_t>(count));
        const int got = getgroups(count, supplementary.data());
        if (got > 0) groups.insert(groups.end(), supplementary.begin(), supplementary.begin() + got);
    }
    return mayIgnoreDesktopPolicy(getuid(), exempt, groups);
}

} // namespace tunnelcli
