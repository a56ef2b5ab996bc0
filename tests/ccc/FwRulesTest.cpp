// The desktop firewall policy: parsing rules with their address objects and
// services, merging ranges, the value checks with their diagnostics, the dump,
// and walking the rules that apply to a user's groups.
#include "ccc/ccc.h"
#include "ccc/fw_internal.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/ErrStreamCapture.h"

using testsupport::ErrStreamCapture;

namespace {

// A user side: a compound holding the one group "All Users" located at any address. Used as a
// rule's source it makes the rule outbound, with no address limit on the local side, as
// ReadsARuleWithEveryPart checks.
const char kAllUsersAtAny[] = ":compound ( : (\"All Users\" :at (Any)))";
const char kHostPeer[] = ": (h1 :type (host) :ipaddr (10.1.2.3))";
// TCP to port 443 with an empty :src_port, which parses to -1 for both source port bounds. The
// empty attribute must still be present, because a TCP service without :src_port is refused.
const char kHttps[] = ": (https :type (TCP) :port (443) :src_port ())";

std::string rule(const std::string &name, const std::string &src, const std::string &dst,
                 const std::string &svc = kHttps, const std::string &act = "Accept",
                 const std::string &trk = "Log") {
    // Writes every part a rule needs: src, dst, svc, act and trk. Tests that must leave a part out
    // build that rule text by hand instead.
    return ":" + name + " (\n  :src ( " + src + ")\n  :dst ( " + dst + ")\n  :svc ( " + svc + ")\n  :act (" +
           act + ")\n  :trk (" + trk + ")\n)\n";
}

// An outbound rule for "All Users" at any address whose peer side is `peer`.
std::string outRule(const std::string &peer, const std::string &svc = kHttps) {
    // The compound sits on the source side, so the rule is outbound and `peer` becomes the rule's
    // peer side.
    return rule("r", kAllUsersAtAny, peer, svc);
}

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

// Flattens the linked list into (first, last) pairs so that EXPECT_EQ can compare whole lists. A
// null list gives an empty vector.
Ranges ranges(const fw_range *range) {
    Ranges out;
    for (; range; range = range->next)
        out.emplace_back(range->first, range->last);
    return out;
}

// Packs the four octets with the first octet highest. For example, ip(10, 1, 2, 3) is 0x0A010203.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

const Ranges kEverything = {{0, 0xFFFFFFFFu}};

// A policy text parsed into a tree and then into rules, with the diagnostics.
struct Policy {
    std::string text;
    setlite_child *tree = nullptr;
    fw_rule *rules = nullptr;
    std::string log;

    // Wraps the rules in one top-level "(policy ...)" set, so the parser sees them as the children
    // of a single tree.
    explicit Policy(const std::string &rulesText) : text("(policy\n" + rulesText + ")\n") {
        uint32_t position = 0;
        // The reader gets its start position and the text's full length through pointers.
        int32_t remaining = static_cast<int32_t>(text.size());
        tree = setlite_read(text.data(), &position, &remaining);
        // The message shows only the first 600 characters, because some tests build texts many
        // kilobytes long.
        EXPECT_NE(tree, nullptr) << text.substr(0, 600);
        // The capture covers only fw_parse_rules, so `log` holds the parser's diagnostics and
        // nothing from reading the set.
        ErrStreamCapture capture;
        rules = fw_parse_rules(tree);
        log = capture.text();
    }
    // Rules are freed before the tree they were parsed from. Tests that hand the rules to a
    // session set `rules` to null first, so they are not freed here as well.
    ~Policy() {
        fw_free_rules(rules);
        if (tree) setlite_free(tree);
    }
    // This is a substring test, so a case may name only the distinctive tail of a message.
    bool logged(const std::string &part) const { return log.find(part) != std::string::npos; }
};

// `groups` is packed as NUL-terminated names followed by an empty name. The loop stops on a null
// pointer or on that empty name. For example, "Staff\0Engineering\0\0" yields two groups.
std::vector<std::string> groupsOf(const fw_rule *r) {
    std::vector<std::string> out;
    for (const char *g = r->groups; g && *g; g += strlen(g) + 1)
        out.emplace_back(g);
    return out;
}

TEST(FwParse, ReadsARuleWithEveryPart) {
    Policy p(outRule(kHostPeer));
    ASSERT_NE(p.rules, nullptr) << p.log;
    const fw_rule *r = p.rules;
    EXPECT_EQ(r->next, nullptr);
    EXPECT_STREQ(r->name, ":r");
    EXPECT_EQ(r->direction, FW_DIRECTION_OUT);
    EXPECT_EQ(groupsOf(r), std::vector<std::string>{"All Users"});
    EXPECT_EQ(ranges(r->local), kEverything);
    EXPECT_EQ(ranges(r->peer), (Ranges{{ip(10, 1, 2, 3), ip(10, 1, 2, 3)}}));
    EXPECT_EQ(r->peer_negated, 0);
    ASSERT_NE(r->services, nullptr);
    const fw_service *svc = r->services;
    EXPECT_STREQ(svc->name, "https");
    EXPECT_EQ(svc->protocol, 6);
    EXPECT_EQ(svc->port_first, 443);
    // A port_last of -1 marks a single port rather than a range.
    EXPECT_EQ(svc->port_last, -1);
    EXPECT_EQ(svc->src_port_first, -1);
    EXPECT_EQ(svc->src_port_last, -1);
    EXPECT_EQ(svc->next, nullptr);
    EXPECT_EQ(r->services_negated, 0);
    EXPECT_EQ(r->action, FW_ACTION_ACCEPT);
    EXPECT_EQ(r->track, FW_TRACK_LOG);
    EXPECT_EQ(p.log, "");

    // The dump writes to the error stream, so it is captured the same way as the diagnostics.
    ErrStreamCapture capture;
    fw_dump_rules(p.rules);
    // Peer ranges print as hex first-last pairs. The local side lists the group names, then its
    // ranges. A service prints as name, protocol and port. Action and track print as numbers:
    // Accept is 2 and Log is 1.
    EXPECT_EQ(capture.text(), "name: :r\ndir: out\npeer: \n  0a010203-0a010203\nlocal: \n  All Users\n"
                              "  00000000-ffffffff\nservice: \n  https 6 443\naction: 2\ntrack: 1\n\n");
}

// The second rule's source is an address object and its destination is the compound. That makes it
// inbound, and its local side comes from the compound's :at object.
TEST(FwParse, KeepsRulesAndServicesInPolicyOrderAndReadsInboundRules) {
    const std::string services = ": (dns :type (UDP) :port (53) :src_port (1024-65535))\n"
                                 ": (ping :type (icmp) :icmp_type (8) :icmp_code (0))\n"
                                 ": (gre :type (Other) :protocol (47))\n"
                                 ": (ping2 :type (ICMP) :icmp_type (0) :icmp_code ())";
    Policy p(outRule(kHostPeer) + rule("in", kHostPeer,
                                       ":compound ( : (Engineering :at (h :type (host) :ipaddr (10.9.9.9))))",
                                       services, "Block", "Alert"));
    ASSERT_NE(p.rules, nullptr) << p.log;
    const fw_rule *in = p.rules->next;
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(in->name, ":in");
    EXPECT_EQ(in->direction, FW_DIRECTION_IN);
    EXPECT_EQ(groupsOf(in), std::vector<std::string>{"Engineering"});
    EXPECT_EQ(ranges(in->local), (Ranges{{ip(10, 9, 9, 9), ip(10, 9, 9, 9)}}));
    EXPECT_EQ(ranges(in->peer), (Ranges{{ip(10, 1, 2, 3), ip(10, 1, 2, 3)}}));
    EXPECT_EQ(in->action, FW_ACTION_BLOCK);
    EXPECT_EQ(in->track, FW_TRACK_ALERT);

    struct Expected {
        const char *name;
        int protocol, srcFirst, srcLast, first, last;
    };
    // For ICMP, icmp_type lands in port_first and icmp_code in src_port_first. For example, ping
    // becomes first 8, srcFirst 0, and an empty icmp_code gives -1. "Other" keeps only its
    // protocol number. Type names match regardless of case (icmp and ICMP).
    const Expected expected[] = {{"dns", 17, 1024, 65535, 53, -1},
                                 {"ping", 1, 0, -1, 8, -1},
                                 {"gre", 47, -1, -1, -1, -1},
                                 {"ping2", 1, -1, -1, 0, -1}};
    const fw_service *svc = in->services;
    for (const auto &e : expected) {
        ASSERT_NE(svc, nullptr) << e.name;
        EXPECT_STREQ(svc->name, e.name);
        EXPECT_EQ(svc->protocol, e.protocol) << e.name;
        EXPECT_EQ(svc->src_port_first, e.srcFirst) << e.name;
        EXPECT_EQ(svc->src_port_last, e.srcLast) << e.name;
        EXPECT_EQ(svc->port_first, e.first) << e.name;
        EXPECT_EQ(svc->port_last, e.last) << e.name;
        svc = svc->next;
    }
    EXPECT_EQ(svc, nullptr);
}

TEST(FwParse, AddsTheAddressesOfEachKindOfObject) {
    struct Case {
        const char *object;
        Ranges expected;
    };
    const Case cases[] = {
        {": (any)", kEverything},
        {": (ANY)", kEverything},
        {": (n :type (network) :ipaddr (192.168.1.77) :netmask (255.255.255.0))",
         {{ip(192, 168, 1, 0), ip(192, 168, 1, 255)}}},
        {": (n :type (Network) :ipaddr (10.1.2.3) :netmask (0.0.0.0))", kEverything},
        {": (m :type (machines_range) :ipaddr_first (10.0.0.9) :ipaddr_last (10.0.0.20))",
         {{ip(10, 0, 0, 9), ip(10, 0, 0, 20)}}},
        {": (top :type (host) :ipaddr (255.255.255.255))", {{0xFFFFFFFFu, 0xFFFFFFFFu}}},
        {": (gw :type (gateway) :ipaddr (10.0.0.1) :interfaces ( : ( :ipaddr (10.0.0.2)) :eth1 ( :ipaddr "
         "(172.16.0.1))))",
         {{ip(10, 0, 0, 1), ip(10, 0, 0, 2)}, {ip(172, 16, 0, 1), ip(172, 16, 0, 1)}}},
        // A group of groups; a member without a type is logged and passed over.
        {": (g :type (group) : (h :type (host) :ipaddr (10.0.0.7)) : (broken) "
         ": (inner :type (group) : (h :type (host) :ipaddr (10.0.0.8))))",
         {{ip(10, 0, 0, 7), ip(10, 0, 0, 8)}}},
        {"", kEverything},
        {": (h :type (host) :ipaddr (10.0.0.1)) : (h :type (host) :ipaddr (10.0.0.3))",
         {{ip(10, 0, 0, 1), ip(10, 0, 0, 1)}, {ip(10, 0, 0, 3), ip(10, 0, 0, 3)}}},
    };
    for (const auto &c : cases) {
        Policy p(outRule(c.object));
        ASSERT_NE(p.rules, nullptr) << c.object << "\n" << p.log;
        EXPECT_EQ(ranges(p.rules->peer), c.expected) << c.object;
    }
}

TEST(FwParse, RefusesMalformedAddressObjects) {
    struct Case {
        const char *object;
        const char *message;
    };
    // Any of these faults fails the whole parse. The router object appears twice because it logs
    // two messages, the enum failure and the bad type.
    const Case cases[] = {
        {": (x)", "range_add: failed to find type (x)"},
        {": (x :type (router))", "range_add: bad type for object (x)"},
        {": (x :type (router))", "parse_enum: bad string for obj_type (router)"},
        {": (x :type (host))", "get_addr: failed to find ':ipaddr' (attr_len = 7)"},
        {": (x :type (host) :ipaddr ())", "get_addr: bad ip address length ()"},
        {": (x :type (host) :ipaddr (010.001.002.0033))",
         "get_addr: bad ip address length (010.001.002.0033)"},
        {": (x :type (host) :ipaddr (10.1.2))", "get_addr: bad ip address (10.1.2)"},
        {": (x :type (host) :ipaddr (10.1.2.256))", "get_addr: bad ip address (10.1.2.256)"},
        {": (x :type (network) :ipaddr (10.1.2.0))", "get_addr: failed to find ':netmask'"},
        {": (gw :type (gateway) :ipaddr (10.0.0.1))", "range_add: failed to find interfaces on gateway (gw)"},
        {": (gw :type (gateway) :ipaddr (10.0.0.1) :interfaces ( : ( :ipaddr (x))))", "bad ip address (x)"},
    };
    for (const auto &c : cases) {
        Policy p(outRule(c.object));
        EXPECT_EQ(p.rules, nullptr) << c.object;
        EXPECT_TRUE(p.logged(c.message)) << c.object << "\n" << p.log;
    }
}

// A valid rule is parsed before each faulty one. A later failure must therefore still yield no
// rules at all, with the rules already built released.
TEST(FwParse, RefusesRulesThatLackAPartAndReleasesTheRulesBefore) {
    const std::string good = outRule(kHostPeer);
    struct Case {
        std::string rule;
        const char *message;
    };
    // "failed to find compound" is logged when neither side is a compound. A compound member
    // without :at is refused too. An unknown service type is logged through the service_type enum.
    const Case cases[] = {
        {":x ( :dst ( " + std::string(kHostPeer) + ") :svc () :act (Accept) :trk (Log))",
         "fw_parse_rules: failed to find src (:x)"},
        {":x ( :src ( " + std::string(kAllUsersAtAny) + ") :svc () :act (Accept) :trk (Log))",
         "fw_parse_rules: failed to find dst (:x)"},
        {rule("x", kHostPeer, kHostPeer), "fw_parse_rules: failed to find compound (:x)"},
        {rule("x", ":compound ( : (Staff))", kHostPeer), "fw_parse_rules: failed to find ':at' (:x)"},
        {":x ( :src ( " + std::string(kAllUsersAtAny) + ") :dst () :act (Accept) :trk (Log))",
         "fw_parse_rules: failed to find svc (:x)"},
        {":x ( :src ( " + std::string(kAllUsersAtAny) + ") :dst () :svc () :trk (Log))",
         "fw_parse_rules: failed to find act (:x)"},
        {":x ( :src ( " + std::string(kAllUsersAtAny) + ") :dst () :svc () :act (Accept))",
         "fw_parse_rules: failed to find trk (:x)"},
        {rule("x", kAllUsersAtAny, "", kHttps, "Drop"), "parse_enum: bad string for fw_action (Drop)"},
        {rule("x", kAllUsersAtAny, "", kHttps, "Accept", "Loud"),
         "parse_enum: bad string for fw_track (Loud)"},
        {rule("x", kAllUsersAtAny, "", ": (s :port (1))"), "parse_service: failed to find type (s)"},
        {rule("x", kAllUsersAtAny, "", ": (s :type (SCTP))"),
         "parse_enum: bad string for service_type (SCTP)"},
        {rule("x", kAllUsersAtAny, "", ": (s :type (TCP) :port (80))"),
         "get_int_range: failed to find ':src_port' (attr_len = 9)"},
        {rule("x", kAllUsersAtAny, "", ": (s :type (TCP) :port () :src_port ())"),
         "parse_service: value expected for :port (s)"},
        {rule("x", kAllUsersAtAny, "", ": (s :type (ICMP) :icmp_type (8))"),
         "get_int_range: failed to find ':icmp_code'"},
        {rule("x", kAllUsersAtAny, "", ": (s :type (ICMP) :icmp_type (3-4) :icmp_code ())"),
         "parse_service: single value expected for :icmp_type (s)"},
        {rule("x", kAllUsersAtAny, "", ": (s :type (ICMP) :icmp_type (3) :icmp_code (256))"),
         "get_int_range: first value out of range: :icmp_code (256)"},
        {rule("x", kAllUsersAtAny, "", ": (s :type (other) :protocol (0))"),
         "get_int_range: first value out of range: :protocol (0)"},
        {rule("x", kAllUsersAtAny, "", ": (s :type (other) :protocol ())"),
         "parse_service: value expected for :protocol (s)"},
    };
    for (const auto &c : cases) {
        Policy p(good + c.rule);
        EXPECT_EQ(p.rules, nullptr) << c.rule;
        EXPECT_TRUE(p.logged(c.message)) << c.rule << "\n" << p.log;
    }
}

// Some values are logged yet kept. "2000-1000" keeps first 2000 and last 1000, and "5-6x" keeps
// 5-6, ignoring the trailing text. Leading zeros are accepted ("000000080" is 80), but the
// ten-digit "1234567890" is refused as a bad digit.
TEST(FwParse, ReadsPortsAndNumbersWithinTheirBounds) {
    struct Case {
        const char *value;
        bool ok;
        int first, last;
        const char *message;
    };
    const Case cases[] = {
        {"1", true, 1, -1, nullptr},
        {"65535", true, 65535, -1, nullptr},
        {"1000-2000", true, 1000, 2000, nullptr},
        {"2000-1000", true, 2000, 1000, "get_int_range: first value is bigger: :port (2000-1000)"},
        {"5-6x", true, 5, 6, nullptr},
        {"0", false, 0, 0, "get_int_range: first value out of range: :port (0)"},
        {"65536", false, 0, 0, "get_int_range: first value out of range: :port (65536)"},
        {"1-65536", false, 0, 0, "get_int_range: second value out of range: :port (1-65536)"},
        {"12a", false, 0, 0, "get_int_range: bad digit :port (12a)"},
        {"a12", false, 0, 0, "get_int_range: bad digit :port (a12)"},
        {"-5", false, 0, 0, "get_int_range: bad digit :port (-5)"},
        {"5-", false, 0, 0, "get_int_range: empty second value: :port (5-)"},
        {"5-x", false, 0, 0, "get_int_range: bad digit (2) :port (5-x)"},
        {"1234567890", false, 0, 0, "get_int_range: bad digit :port (1234567890)"},
        {"000000080", true, 80, -1, nullptr},
    };
    for (const auto &c : cases) {
        const std::string svc = std::string(": (s :type (TCP) :port (") + c.value + ") :src_port ())";
        Policy p(outRule("", svc));
        // The message is checked whether or not the value was accepted, because accepted values
        // may also log a warning.
        if (c.message) {
            EXPECT_TRUE(p.logged(c.message)) << c.value << "\n" << p.log;
        }
        if (!c.ok) {
            EXPECT_EQ(p.rules, nullptr) << c.value;
            continue;
        }
        ASSERT_NE(p.rules, nullptr) << c.value << "\n" << p.log;
        EXPECT_EQ(p.rules->services->port_first, c.first) << c.value;
        EXPECT_EQ(p.rules->services->port_last, c.last) << c.value;
    }
}

// Values must match a name whole. Prefixes, longer words and the empty string are refused, while
// case does not matter.
TEST(FwParse, MatchesEnumerationsWholeAndWithoutRegardToCase) {
    struct Case {
        const char *act;
        int expected; // -1: refused
    };
    const Case cases[] = {{"encrypt", FW_ACTION_ENCRYPT},
                          {"ACCEPT", FW_ACTION_ACCEPT},
                          {"bLoCk", FW_ACTION_BLOCK},
                          {"Acc", -1},
                          {"Accepted", -1},
                          {"", -1}};
    for (const auto &c : cases) {
        Policy p(rule("r", kAllUsersAtAny, "", kHttps, c.act));
        if (c.expected < 0) {
            EXPECT_EQ(p.rules, nullptr) << c.act;
            EXPECT_TRUE(p.logged(std::string("bad string for fw_action (") + c.act + ")")) << p.log;
        } else {
            ASSERT_NE(p.rules, nullptr) << c.act;
            EXPECT_EQ(p.rules->action, c.expected) << c.act;
        }
    }
}

// Only the exact lowercase "not in" with one space sets the flag. Other spellings are accepted but
// leave it 0.
TEST(FwParse, NegatesOnlyOnExactlyNotIn) {
    struct Case {
        const char *op;
        int negated;
    };
    const Case cases[] = {{"\"not in\"", 1}, {"\"NOT IN\"", 0}, {"\"not  in\"", 0}, {"notin", 0}};
    for (const auto &c : cases) {
        const std::string op = std::string(" :op (") + c.op + ")";
        // The same :op follows both the peer object and the service list, so one case checks both
        // negation flags.
        Policy p(outRule(kHostPeer + op, kHttps + op));
        ASSERT_NE(p.rules, nullptr) << p.log;
        EXPECT_EQ(p.rules->peer_negated, c.negated) << c.op;
        EXPECT_EQ(p.rules->services_negated, c.negated) << c.op;
    }
}

// An empty compound gives no groups, and both sides become the whole address space.
TEST(FwParse, EmptySidesMeanTheWholeAddressSpace) {
    Policy p(rule("r", ":compound ()", ""));
    ASSERT_NE(p.rules, nullptr) << p.log;
    EXPECT_EQ(ranges(p.rules->peer), kEverything);
    EXPECT_EQ(ranges(p.rules->local), kEverything);
    EXPECT_EQ(groupsOf(p.rules), std::vector<std::string>{});
}

// A group passes over members it cannot add; when that leaves a side with no
// address at all, the side is empty (no address, or every one when negated),
// not the whole address space, and the rule can still be dumped and walked.
TEST(FwParse, AGroupThatAddsNothingLeavesItsSideEmpty) {
    // The group's only member has an unknown type, so the group adds no address.
    const std::string emptyGroup = ": (g :type (group) : (bad :type (nonsense)))";
    // Here the address object is the source and the compound the destination, so the rule is
    // inbound. The peer is the empty group, negated, and the local side is a group whose host
    // lacks :ipaddr.
    Policy p(rule("r", emptyGroup + " :op (\"not in\")",
                  ":compound ( : (Staff :at (g :type (group) : (x :type (host)))))"));
    ASSERT_NE(p.rules, nullptr) << p.log;
    EXPECT_EQ(p.rules->peer, nullptr);
    EXPECT_EQ(p.rules->peer_negated, 1);
    EXPECT_EQ(p.rules->local, nullptr);
    ErrStreamCapture capture;
    fw_dump_rules(p.rules);
    EXPECT_NE(capture.text().find("peer: not\nlocal: \n  Staff\nservice: "), std::string::npos)
        << capture.text();
    // The literal's own terminator adds the second NUL, which ends the packed group list.
    static const char staff[] = "Staff\0";
    int32_t matched = 0;
    fw_range *src = nullptr, *dst = nullptr;
    int32_t srcNegated = -1, dstNegated = -1;
    // The arguments are: groups, all-users-only flag, starting rule, then outputs for matched,
    // name, direction, source and its negation, destination and its negation, services, an unused
    // slot, action and track. A null output pointer is not written. The call returns the rule
    // after the one reported, which is null here.
    EXPECT_EQ(fw_rule_iter(staff, 0, p.rules, &matched, nullptr, nullptr, &src, &srcNegated, &dst,
                           &dstNegated, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(matched, 1);
    EXPECT_EQ(src, nullptr);
    // On an inbound rule the source is the peer side, so srcNegated carries peer_negated.
    EXPECT_EQ(srcNegated, 1);
    EXPECT_EQ(dst, nullptr);
}

// Both an empty policy and a null tree give no rules.
TEST(FwParse, AnEntryWithoutRulesGivesNone) {
    Policy p("");
    EXPECT_EQ(p.rules, nullptr);
    EXPECT_EQ(fw_parse_rules(nullptr), nullptr);
}

// The rule name keeps its ':' plus 125 characters, and the service name keeps 126 characters. The
// group name keeps all 300.
TEST(FwParse, CutsLongNamesAndSurvivesDeepAndWideInput) {
    const std::string longName(300, 'n');
    std::string deep = "(h :type (host) :ipaddr (10.0.0.1))";
    // The set reader allows 17 levels; the groups take what is left under the rule.
    for (int i = 0; i < 10; ++i)
        deep = "(g" + std::to_string(i) + " :type (group) : " + deep + ")";
    std::string wide;
    for (int i = 0; i < 2000; ++i)
        wide += ": (h :type (host) :ipaddr (10." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                ".1))";
    Policy p(rule(longName, ":compound ( : (\"" + longName + "\" :at " + deep + "))", wide,
                  ": (" + longName + " :type (UDP) :port (1-65535) :src_port (1-65535))"));
    ASSERT_NE(p.rules, nullptr) << p.log.substr(0, 2000);
    EXPECT_EQ(std::string(p.rules->name), ":" + longName.substr(0, 125));
    EXPECT_EQ(std::string(p.rules->services->name), longName.substr(0, 126));
    EXPECT_EQ(groupsOf(p.rules), std::vector<std::string>{longName});
    EXPECT_EQ(ranges(p.rules->local), (Ranges{{ip(10, 0, 0, 1), ip(10, 0, 0, 1)}}));
    EXPECT_EQ(ranges(p.rules->peer).size(), 2000u);
}

TEST(FwParse, StopsAtObjectsNestedDeeperThanItsBoundInAHandBuiltTree) {
    // Trees from the set reader stop at 17 levels; a host may build its own.
    std::vector<setlite_child> nodes(FW_MAX_OBJECT_DEPTH + 8);
    std::vector<setlite_child> types(nodes.size());
    // Each node's fourth pointer field points to its :type entry, and that entry's last field
    // links to the next node. This builds a chain of groups, each holding the next,
    // FW_MAX_OBJECT_DEPTH + 8 levels long.
    for (size_t i = 0; i < nodes.size(); ++i) {
        types[i] = {":type", 5, "group", 5, nullptr, nullptr};
        nodes[i] = {":", 1, "g", 1, &types[i], nullptr};
        if (i + 1 < nodes.size()) types[i].next = &nodes[i + 1];
    }
    fw_range *list = nullptr;
    ErrStreamCapture capture;
    // The last argument is the starting depth, 0. The innermost objects exceed the bound and are
    // dropped, so no range reaches the list.
    EXPECT_EQ(range_add(&nodes[0], &list, 0), 0); // a group passes over its failing member
    EXPECT_TRUE(capture.contains("range_add: object nested too deep (g)"));
    EXPECT_EQ(list, nullptr);
}

TEST(FwRanges, MergesWhatOverlapsOrTouchesAndKeepsGaps) {
    struct Case {
        const char *what;
        Ranges before;
        std::pair<uint32_t, uint32_t> added;
        Ranges after;
    };
    const uint32_t top = 0xFFFFFFFFu;
    // Ranges merge when they overlap or touch, that is, when they differ by one. The top address
    // and 0 never join, because the check does not wrap around.
    const Case cases[] = {
        {"bridges two", {{1, 4}, {10, 20}}, {5, 9}, {{1, 20}}},
        {"overlaps the start", {{5, 9}}, {3, 6}, {{3, 9}}},
        {"overlaps the end", {{5, 9}}, {8, 12}, {{5, 12}}},
        {"touches below", {{5, 9}}, {1, 4}, {{1, 9}}},
        {"touches above", {{5, 9}}, {10, 11}, {{5, 11}}},
        {"swallowed", {{1, 20}}, {5, 9}, {{1, 20}}},
        {"swallows several", {{3, 4}, {6, 7}, {9, 9}, {30, 40}}, {2, 10}, {{2, 10}, {30, 40}}},
        {"gap below", {{10, 20}}, {1, 8}, {{1, 8}, {10, 20}}},
        {"gap above", {{10, 20}}, {22, 30}, {{10, 20}, {22, 30}}},
        {"gap between", {{1, 2}, {10, 20}}, {5, 6}, {{1, 2}, {5, 6}, {10, 20}}},
        {"into an empty list", {}, {7, 7}, {{7, 7}}},
        {"the whole space", {{0, 0}, {5, 9}, {top, top}}, {0, top}, {{0, top}}},
        {"touching the top", {{top, top}}, {top - 5, top - 1}, {{top - 5, top}}},
        {"touching zero", {{0, 0}}, {1, 3}, {{0, 3}}},
        {"zero apart from the top", {{top, top}}, {0, 0}, {{0, 0}, {top, top}}},
    };
    for (const auto &c : cases) {
        fw_range *list = nullptr;
        // The starting list is built with the same call, so each case also checks that inserts
        // keep the list sorted and disjoint.
        for (const auto &[first, last] : c.before)
            ASSERT_EQ(range_add_addr(&list, first, last), 0);
        ASSERT_EQ(ranges(list), c.before) << c.what;
        EXPECT_EQ(range_add_addr(&list, c.added.first, c.added.second), 0);
        EXPECT_EQ(ranges(list), c.after) << c.what;
        fw_free_ranges(list);
    }
}

TEST(FwDump, WritesEveryRuleLineByLine) {
    // The second rule's source is a /8 network and its destination a compound, so it dumps as
    // inbound with peer 0a000000-0affffff. A port range prints as "53-54", followed by the source
    // range. ICMP prints type then code. Block and None both print as 0.
    Policy p(rule("web", kAllUsersAtAny, kHostPeer + std::string(" :op (\"not in\")"),
                  std::string(kHttps) + " : (dns :type (UDP) :port (53-54) :src_port (1024-65535))") +
             rule("ping", ": (p :type (network) :ipaddr (10.0.0.0) :netmask (255.0.0.0))",
                  ":compound ( : (Staff :at (Any)) : (Ops :at (Any)))",
                  ": (echo :type (ICMP) :icmp_type (8) :icmp_code (0))", "Block", "None"));
    ASSERT_NE(p.rules, nullptr) << p.log;
    ErrStreamCapture capture;
    fw_dump_rules(p.rules);
    EXPECT_EQ(capture.text(), "name: :web\n"
                              "dir: out\n"
                              "peer: not\n"
                              "  0a010203-0a010203\n"
                              "local: \n"
                              "  All Users\n"
                              "  00000000-ffffffff\n"
                              "service: \n"
                              "  https 6 443\n"
                              "  dns 17 53-54 1024-65535\n"
                              "action: 2\n"
                              "track: 1\n"
                              "\n"
                              "name: :ping\n"
                              "dir: in\n"
                              "peer: \n"
                              "  0a000000-0affffff\n"
                              "local: \n"
                              "  Staff\n"
                              "  Ops\n"
                              "  00000000-ffffffff\n"
                              "service: \n"
                              "  echo 1 8 0\n"
                              "action: 0\n"
                              "track: 0\n"
                              "\n");
}

// Walks the rules as a host does and names the ones that applied.
std::vector<std::string> applying(ccc_session *s, int32_t allUsersOnly) {
    // Starts from a null rule, feeds each returned rule back in, and stops when the return is
    // null. A call skips rules that do not apply and reports the next one that does, so `matched`
    // is 0 only when none remained.
    std::vector<std::string> names;
    fw_rule *rule = nullptr;
    do {
        int32_t matched = -1;
        char *name = nullptr;
        // For the session form, the arguments are: session, all-users-only flag, rule, then
        // changed and matched ahead of the same outputs as fw_rule_iter, plus one extra pointer at
        // the end.
        rule = ccc_fw_rule_iter(s, allUsersOnly, rule, nullptr, &matched, &name, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (matched) names.emplace_back(name);
    } while (rule);
    return names;
}

TEST(FwIterate, ReportsTheRulesThatApplyToTheUsersGroups) {
    Policy p(rule("all", kAllUsersAtAny, "") +
             rule("eng", ":compound ( : (Sales :at (Any)) : (Engineering :at (Any)))", "") +
             rule("ops", ":compound ( : (Ops :at (Any)))", "") + rule("last", kAllUsersAtAny, ""));
    ASSERT_NE(p.rules, nullptr) << p.log;
    ccc_session *s = ccc_init("gw", 0, 0, "", "", "");
    // The session now holds the rules, and `p.rules` is null, so the Policy destructor frees only
    // the tree.
    s->fw_rules = std::exchange(p.rules, nullptr);
    s->policy_changed = 1;
    // "eng" lists Sales and Engineering, so it applies through Engineering. No rule names Staff,
    // and "ops" applies to no group of this user.
    static const char groups[] = "Staff\0Engineering\0";
    // sizeof counts both NULs, so the copy keeps the empty name that ends the list.
    s->user_groups = static_cast<char *>(malloc(sizeof groups));
    memcpy(s->user_groups, groups, sizeof groups);

    EXPECT_EQ(applying(s, 0), (std::vector<std::string>{":all", ":eng", ":last"}));
    // With the flag set, only "All Users" rules are reported, even though the user's own groups
    // match "eng".
    EXPECT_EQ(applying(s, 1), (std::vector<std::string>{":all", ":last"}));
    int32_t changed = 0;
    int32_t matched = -1;
    // The session's policy_changed flag is set to 1, and a fresh walk reports it through
    // `changed`.
    ccc_fw_rule_iter(s, 0, nullptr, &changed, &matched, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(matched, 1);

    fw_rule *ops = s->fw_rules->next->next;
    matched = -1;
    // Given "ops", the call skips it, reports "last", and returns null because no rule follows.
    EXPECT_EQ(fw_rule_iter(nullptr, 0, ops, &matched, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(matched, 1); // "last" applies to everyone, and nothing follows it
    ccc_destroy(s);
}

TEST(FwIterate, HandsOutSidesByDirectionWithTheirNegation) {
    const std::string notIn = std::string(kHostPeer) + " :op (\"not in\")";
    Policy p(rule("out", kAllUsersAtAny, notIn) +
             rule("in", notIn, ":compound ( : (\"All Users\" :at (h :type (host) :ipaddr (10.0.0.9))))"));
    ASSERT_NE(p.rules, nullptr) << p.log;
    const Ranges host = {{ip(10, 1, 2, 3), ip(10, 1, 2, 3)}};
    const Ranges local9 = {{ip(10, 0, 0, 9), ip(10, 0, 0, 9)}};
    struct Expected {
        int direction;
        Ranges src;
        int srcNegated;
        Ranges dst;
        int dstNegated;
    };
    const Expected expected[] = {{1, kEverything, 0, host, 1}, {0, host, 1, local9, 0}};
    fw_rule *rule = p.rules;
    for (const auto &e : expected) {
        int32_t matched = 0, direction = -1, srcNegated = -1, dstNegated = -1, action = -1, track = -1;
        // A sentinel for the twelfth argument. The call must leave it unchanged.
        int32_t spare = 12345;
        char *name = nullptr;
        fw_range *src = nullptr, *dst = nullptr;
        fw_service *services = nullptr;
        fw_rule *current = rule;
        // Null groups with the all-users-only flag still match, because both rules name "All
        // Users".
        rule = fw_rule_iter(nullptr, 1, rule, &matched, &name, &direction, &src, &srcNegated, &dst,
                            &dstNegated, &services, &spare, &action, &track);
        EXPECT_EQ(matched, 1);
        // The name and the services are handed out as the rule's own pointers.
        EXPECT_EQ(name, current->name);
        EXPECT_EQ(direction, e.direction);
        EXPECT_EQ(ranges(src), e.src);
        EXPECT_EQ(srcNegated, e.srcNegated);
        EXPECT_EQ(ranges(dst), e.dst);
        EXPECT_EQ(dstNegated, e.dstNegated);
        EXPECT_EQ(services, current->services);
        EXPECT_EQ(action, FW_ACTION_ACCEPT);
        EXPECT_EQ(track, FW_TRACK_LOG);
        EXPECT_EQ(spare, 12345);
    }
    EXPECT_EQ(rule, nullptr);
}

TEST(FwIterate, WalksRangesAndServices) {
    Policy p(
        outRule(": (a :type (host) :ipaddr (10.0.0.1)) : (b :type (host) :ipaddr (10.0.0.5))",
                ": (dns :type (UDP) :port (53) :src_port (1024-2048)) : (gre :type (other) :protocol (47))"));
    ASSERT_NE(p.rules, nullptr) << p.log;
    uint32_t first = 0, last = 0;
    // Writes the range's bounds and returns the next node, so the caller loops until it gets null.
    fw_range *next = ccc_fw_range_iter(nullptr, p.rules->peer, &first, &last);
    EXPECT_EQ(first, ip(10, 0, 0, 1));
    EXPECT_EQ(last, ip(10, 0, 0, 1));
    next = ccc_fw_range_iter(nullptr, next, &first, &last);
    EXPECT_EQ(first, ip(10, 0, 0, 5));
    EXPECT_EQ(next, nullptr);
    EXPECT_EQ(ccc_fw_range_iter(nullptr, nullptr, &first, &last), nullptr);

    char *name = nullptr;
    uint8_t protocol = 0;
    int32_t srcFirst = 0, srcLast = 0, portFirst = 0, portLast = 0;
    // Null output pointers are skipped, as the second call shows.
    fw_service *svc = ccc_fw_service_iter(nullptr, p.rules->services, &name, &protocol, &srcFirst, &srcLast,
                                          &portFirst, &portLast);
    EXPECT_STREQ(name, "dns");
    EXPECT_EQ(protocol, 17);
    EXPECT_EQ(srcFirst, 1024);
    EXPECT_EQ(srcLast, 2048);
    EXPECT_EQ(portFirst, 53);
    EXPECT_EQ(portLast, -1);
    svc = ccc_fw_service_iter(nullptr, svc, &name, &protocol, nullptr, nullptr, nullptr, nullptr);
    EXPECT_STREQ(name, "gre");
    EXPECT_EQ(protocol, 47);
    EXPECT_EQ(svc, nullptr);
}

// "any" without a type becomes protocol 0 with all ports -1, standing for every service.
TEST(FwParse, AnAnyServiceStandsForEveryService) {
    Policy p(outRule("", ": (any) " + std::string(kHttps)));
    ASSERT_NE(p.rules, nullptr) << p.log;
    const fw_service *any = p.rules->services;
    EXPECT_STREQ(any->name, "any");
    EXPECT_EQ(any->protocol, 0);
    EXPECT_EQ(any->port_first, -1);
    EXPECT_EQ(any->src_port_first, -1);
    EXPECT_EQ(any->next->protocol, 6);
    // Only without a type: "Any" with one is an ordinary service of that type.
    Policy typed(outRule("", ": (Any :type (UDP) :port (53) :src_port ())"));
    ASSERT_NE(typed.rules, nullptr) << typed.log;
    EXPECT_EQ(typed.rules->services->protocol, 17);
}

// The iterator has no output for the service negation; the host asks for it
// with the arguments it gave the iterator and gets the flag of the same rule.
TEST(FwIterate, ReportsTheServiceNegationOfTheRuleTheIteratorReports) {
    const std::string notIn = std::string(kHttps) + " :op (\"not in\")";
    // The first rule applies only to Ops, and this session has no user groups. The other two rules
    // apply to all users, and only the second has services negated.
    Policy p(rule("ops", ":compound ( : (Ops :at (Any)))", "", notIn) + outRule("", notIn) + outRule(""));
    ASSERT_NE(p.rules, nullptr) << p.log;
    ccc_session *s = ccc_init("gw", 0, 0, "", "", "");
    s->fw_rules = std::exchange(p.rules, nullptr);
    std::vector<int32_t> negations;
    fw_rule *rule = nullptr;
    for (;;) {
        int32_t matched = 0;
        // Asked before the iterator call and with the same arguments, so the flag belongs to the
        // rule that call will report. The first answer therefore skips Ops and gives the second
        // rule's flag, 1.
        const int32_t negated = ccc_fw_services_negated(s, 0, rule);
        rule = ccc_fw_rule_iter(s, 0, rule, nullptr, &matched, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr);
        if (!matched) break;
        negations.push_back(negated);
        if (!rule) break;
    }
    // The Ops rule does not apply to a user without groups; the next one does.
    EXPECT_EQ(negations, (std::vector<int32_t>{1, 0}));
    // A rule that applies, asked directly, reports its own flag.
    EXPECT_EQ(ccc_fw_services_negated(s, 0, s->fw_rules->next->next), 0);
    ccc_destroy(s);
}

TEST(FwIterate, ASessionWithoutRulesMatchesNothing) {
    ccc_session *s = ccc_init("gw", 0, 0, "", "", "");
    int32_t matched = -1;
    // Empty session: the call returns null and leaves matched at 0.
    EXPECT_EQ(ccc_fw_rule_iter(s, 0, nullptr, nullptr, &matched, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(matched, 0);
    ccc_destroy(s);
}

} // namespace
