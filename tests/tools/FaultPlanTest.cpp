// Parsing and matching of the simulator's fault rules, and what they do to a reply.
#include <gtest/gtest.h>

#include "pdp-sim/FaultPlan.h"
#include "pdp-sim/ReplyTree.h"

using namespace sentrel::pdpsim;

namespace {

// Parsing must succeed, and a failure is reported with the error text. The rule is returned either
// way, so the test goes on.
FaultRule parsed(const std::string &text) {
    FaultRule rule;
    std::string error;
    EXPECT_TRUE(FaultPlan::parse(text, &rule, &error)) << text << ": " << error;
    return rule;
}

// Each rule must be rejected with an error that contains both the expected reason and the rule
// text itself.
TEST(FaultPlan, RejectsMalformedRulesWithAReason) {
    struct Case {
        const char *rule;
        const char *reason;
    } cases[] = {
        {"NACKeepAlive", "expected TYPE[:WHICH]=ACTION"},
        {"=return:1", "missing request type"},
        {"NACKeepAlive:0=return:1", "occurrence"},
        {"NACKeepAlive:3-2=return:1", "occurrence"},
        {"NACKeepAlive:x=return:1", "occurrence"},
        {"NACKeepAlive=", "no action"},
        {"NACKeepAlive=return:abc", "'return' needs a decimal number"},
        {"NACKeepAlive=explode", "unknown action 'explode'"},
        {"NACKeepAlive=return:1,,close", "empty action"},
        {"NACKeepAlive=set:ResponseData", "'set' needs PATH=VALUE"},
        {"NACKeepAlive=fill:ResponseData/x=-1", "'fill' needs a length"},
        {"NACKeepAlive=close:1", "'close' takes no argument"},
        {"NACKeepAlive=delay:-5", "non-negative"},
    };
    // The occurrence is checked for 0, for a reversed range such as 3-2, and for text that is not
    // a number; all three give an 'occurrence' error.
    for (const auto &c : cases) {
        FaultRule rule;
        std::string error;
        EXPECT_FALSE(FaultPlan::parse(c.rule, &rule, &error)) << c.rule;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.rule << " -> " << error;
        EXPECT_NE(error.find(c.rule), std::string::npos) << "the message names the rule: " << error;
    }
}

// Occurrences come as N, a range N-M, or an open-ended N+, and * matches any type. Tracing the
// table: NACKeepAlive #1 matches only *:1; #2 matches only :2, since *:1 stops at the first; #3
// matches nothing; NACHello #1 matches *:1.
TEST(FaultPlan, MatchesByTypeAndOccurrence) {
    FaultPlan plan;
    plan.add(parsed("NACKeepAlive:2=return:1703"));
    plan.add(parsed("NACKeepAlive:4-5=close"));
    plan.add(parsed("NacLogOut:3+=header:601"));
    plan.add(parsed("*:1=delay:10"));

    struct Case {
        const char *type;
        long occurrence;
        size_t rules;
    } cases[] = {
        {"NACKeepAlive", 1, 1}, {"NACKeepAlive", 2, 1}, {"NACKeepAlive", 3, 0}, {"NACKeepAlive", 4, 1},
        {"NACKeepAlive", 5, 1}, {"NACKeepAlive", 6, 0}, {"NacLogOut", 2, 0},    {"NacLogOut", 3, 1},
        {"NacLogOut", 300, 1},  {"NACHello", 1, 1},     {"NACHello", 2, 0},
    };
    // rules lists every rule that matched, so its size is the number of matches.
    for (const auto &c : cases)
        EXPECT_EQ(plan.match(c.type, c.occurrence).rules.size(), c.rules) << c.type << " #" << c.occurrence;

    // The matched rules' actions are merged into one FaultActions; returnCode is optional and is
    // set only by a return action.
    FaultActions second = plan.match("NACKeepAlive", 2);
    ASSERT_TRUE(second.returnCode.has_value());
    EXPECT_EQ(*second.returnCode, 1703);
    EXPECT_EQ(plan.match("NACKeepAlive", 4).wire, WireFault::Close);
    // 9 falls in the open range 3+.
    EXPECT_EQ(plan.match("NacLogOut", 9).headerCode, 601);
}

// Comma-separated actions of one rule each fill their own field. omit, fill and set accumulate in
// lists, and fill stores its length (128 here) as the pair's second element.
TEST(FaultPlan, MergesSeveralActionsOfOneRule) {
    FaultActions a =
        parsed("NACSessionConfig=return:202,url:https://x.test/a.pkg,omit:ResponseData/ErrorDesc,"
               "fill:ResponseHeader/session_id=128,set:ResponseData/Extra=1,desc:gone")
            .actions;
    EXPECT_EQ(a.returnCode, 202);
    EXPECT_EQ(a.upgradeUrl, "https://x.test/a.pkg");
    EXPECT_EQ(a.errorDesc, "gone");
    ASSERT_EQ(a.omits.size(), 1u);
    ASSERT_EQ(a.fills.size(), 1u);
    EXPECT_EQ(a.fills[0].second, 128u);
    ASSERT_EQ(a.sets.size(), 1u);
    EXPECT_EQ(a.sets[0].first, "ResponseData/Extra");
}

// Each level is indented by one more tab. session_id keeps '-', '.', '_' and '@' unquoted, while
// the URL and the text with spaces are quoted. Double quotes inside a value become single quotes,
// list entries render with an empty name, and an empty value renders as ().
TEST(ReplyTree, RendersWithTabsAndQuotesValuesThatAreNotPlainWords) {
    ReplyTree tree("CCCServerResponse");
    tree.set("ResponseHeader/session_id", "abc-1.2_x@y");
    tree.set("ResponseData/ReturnCode", 0);
    tree.set("ResponseData/ErrorDesc", "Wrong \"user\" (or password)");
    tree.group("ResponseData/portal_list");
    tree.append("ResponseData/portal_list", "first");
    tree.append("ResponseData/portal_list", "https://portal.test/");
    tree.set("ResponseData/Empty", "");
    EXPECT_EQ(tree.render(), "(CCCServerResponse\n"
                             "\t:ResponseHeader (\n"
                             "\t\t:session_id (abc-1.2_x@y)\n"
                             "\t)\n"
                             "\t:ResponseData (\n"
                             "\t\t:ReturnCode (0)\n"
                             "\t\t:ErrorDesc (\"Wrong 'user' (or password)\")\n"
                             "\t\t:portal_list (\n"
                             "\t\t\t: (first)\n"
                             "\t\t\t: (\"https://portal.test/\")\n"
                             "\t\t)\n"
                             "\t\t:Empty ()\n"
                             "\t)\n"
                             ")\n");
}

// A numeric segment picks a list entry counting from 1, so Data/List/2 is "two" and 3 is past the
// end. Removing entry 1 shifts "two" into place 1. remove returns false for a missing path and for
// the empty path.
TEST(ReplyTree, PathsReachListEntriesByNumberAndRemoveOnlyWhatExists) {
    ReplyTree tree("r");
    tree.append("Data/List", "one");
    tree.append("Data/List", "two");
    tree.set("Data/List/2/inner", "x");
    ASSERT_NE(tree.find("Data/List/2/inner"), nullptr);
    EXPECT_EQ(tree.find("Data/List/2")->value, "two");
    EXPECT_EQ(tree.find("Data/List/3"), nullptr);
    EXPECT_TRUE(tree.remove("Data/List/1"));
    EXPECT_EQ(tree.find("Data/List/1")->value, "two");
    EXPECT_FALSE(tree.remove("Data/Missing/x"));
    EXPECT_FALSE(tree.remove(""));
}

} // namespace
