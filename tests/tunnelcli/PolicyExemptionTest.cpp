// Who may leave the gateway's desktop policy out: root, and the members of the
// administrator's group, by primary or supplementary membership.
#include <gtest/gtest.h>

#include "PolicyExemption.h"

using tunnelcli::mayIgnoreDesktopPolicy;

TEST(PolicyExemption, RootAndTheGroupsMembersOnly) {
    struct Case {
        const char *who;
        uid_t uid;
        std::optional<gid_t> exempt;
        std::vector<gid_t> groups;
        bool may;
    };
    const Case cases[] = {
        {"root, with no such group", 0, std::nullopt, {0}, true},
        {"a user in no group of note", 1000, 990, {1000, 27}, false},
        {"a member, supplementary", 1000, 990, {1000, 990}, true},
        {"a member, primary", 1000, 990, {990}, true},
        {"a user where the group does not exist", 1000, std::nullopt, {1000, 990}, false},
        {"a user with no groups at all", 1000, 990, {}, false},
    };
    for (const Case &c : cases) EXPECT_EQ(mayIgnoreDesktopPolicy(c.uid, c.exempt, c.groups), c.may) << c.who;
}
