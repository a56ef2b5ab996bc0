// Who may bring a tunnel up without the gateway's desktop policy
// (--no-desktop-policy): root, and the members of a group the administrator
// fills for that purpose. Everyone else carries the policy the gateway set.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace tunnelcli {

// Created empty by the package; an administrator adds the users who may skip
// the policy ("adduser alice sentrel-policy-exempt").
inline constexpr char kPolicyExemptGroup[] = "sentrel-policy-exempt";

// uid: the user's real user id; exemptGroup: the group's id, nothing when the
// group does not exist; groups: the user's primary and supplementary groups.
bool mayIgnoreDesktopPolicy(uid_t uid, std::optional<gid_t> exemptGroup, const std::vector<gid_t> &groups);

// The same for the user running this process, as the system knows them now.
bool thisUserMayIgnoreDesktopPolicy();

} // namespace tunnelcli
