// The desktop policy from sentrel-tunnel's text to the nftables script the
// helper loads: each kind of rule against the nftables rules it becomes,
// negations, ICMP, port ranges, the log prefix, and the text the helper refuses.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tunnel/helper/DesktopPolicyRuleset.h"

using namespace sentrel::tunnel;

namespace {

// The whole IPv4 space as one range. The expected lines show that a local or peer list covering
// all of it adds no address match to the rule.
const char kAnywhere[] = "0.0.0.0-255.255.255.255";

// The context every test builds with. Its gateway, UDP port and the header's control port are
// exactly what the fixed exemption lines in ruleLines name, so changing one means changing that
// list too.
RulesetContext context() {
    RulesetContext c;
    c.device = "sentrel0";
    c.gateway = 0xC0000201; // 192.0.2.1
    c.udpPort = 4500;
    return c;
}

// Parses the header plus the rule lines. A refused text fails the current test without stopping
// it, and the policy is returned as parsePolicy left it. The default header's control port 443 is
// what the "tcp dport 443" exemption matches.
DesktopPolicy policyOf(const std::string &rules,
                       const std::string &header = "policy id=v1 control-port=443\n") {
    DesktopPolicy policy;
    std::string error;
    EXPECT_TRUE(parsePolicy(header + rules, &policy, &error)) << error;
    return policy;
}

// The script's lines after the fixed part each base chain starts with, as
// "chain| rule" (script comments and the rules' comments left out).
std::vector<std::string> ruleLines(const std::string &script) {
    // The exemptions buildRuleset puts at the head of each base chain for context(): loopback both
    // ways, replies to existing connections, the tunnel's UDP to and from the gateway, and the
    // control port. Any line listed here is dropped from every result, so the expected lists show
    // only what the policy added.
    static const std::vector<std::string> fixed = {"oifname \"lo\" accept",
                                                   "iifname \"lo\" accept",
                                                   "ct direction reply accept",
                                                   "ip daddr 192.0.2.1 udp dport 4500 accept",
                                                   "ip saddr 192.0.2.1 udp sport 4500 accept",
                                                   "ip daddr 192.0.2.1 tcp dport 443 accept"};
    std::vector<std::string> out;
    std::istringstream in(script);
    std::string chain;
    for (std::string line; std::getline(in, line);) {
        // The script indents with tabs, so only leading tabs are stripped; each line then starts
        // with its keyword.
        line.erase(0, line.find_first_not_of('\t'));
        // A line "chain output {" sets the current chain to "output", the text from offset 6 up to
        // the next space. Lines before the first chain (the table header and flags) are skipped
        // below because chain is still empty.
        if (line.rfind("chain ", 0) == 0) {
            chain = line.substr(6, line.find(' ', 6) - 6);
            continue;
        }
        // Closing braces, script comments and the "type filter hook ..." line that declares a base
        // chain carry no rule.
        if (chain.empty() || line == "}" || line[0] == '#' || line.rfind("type filter", 0) == 0) continue;
        if (std::find(fixed.begin(), fixed.end(), line) != fixed.end()) continue;
        // Cuts everything from the rule's comment on. When there is no comment, find gives npos
        // and substr(0, npos) keeps the whole line.
        out.push_back(chain + "| " + line.substr(0, line.find(" comment \"")));
    }
    return out;
}

// Builds with the default context and reduces the script to "chain| rule" lines. A refused build
// fails the test, yet the lines of whatever the script string holds are still returned.
std::vector<std::string> built(const std::string &rules) {
    std::string script, error;
    EXPECT_TRUE(buildRuleset(policyOf(rules), context(), &script, &error)) << error;
    return ruleLines(script);
}

// One rule line in the text form parsePolicy reads. Head is "DIRECTION ACTION TRACK". Local, peer
// and services go in as given, so "" and "!" reach the parser unchanged.
std::string rule(const std::string &head, const std::string &local, const std::string &peer,
                 const std::string &services, const std::string &name = ":r") {
    return "rule " + head + " local=" + local + " peer=" + peer + " services=" + services + " name=" + name +
           "\n";
}

using Lines = std::vector<std::string>;

TEST(DesktopPolicyRuleset, TurnsEachKindOfRuleIntoItsNftablesRules) {
    // Each case pairs a policy text with the exact lines it must become, in order. The cases show
    // the pattern: outbound rules match the peer as daddr and local as saddr, and inbound rules
    // the reverse. Block becomes "reject with tcp reset" for TCP and "drop" for anything else. A
    // helper chain is named by rule number and chain number, so rule1_1 is the first helper chain
    // of the first rule.
    const struct {
        const char *what;
        std::string rules;
        Lines expected;
    } cases[] = {
        {"outbound block of a TCP port answers with a reset",
         rule("out block none", kAnywhere, "10.1.2.3", "tcp/22"),
         {"output| ip daddr 10.1.2.3 tcp dport 22 reject with tcp reset"}},
        {"inbound: the peer is the source, this machine the destination",
         rule("in accept none", "10.77.0.1", "10.9.0.0-10.9.255.255", "udp/1000-2000/53"),
         {"input| ip daddr 10.77.0.1 ip saddr 10.9.0.0-10.9.255.255 udp dport 1000-2000 udp sport 53 "
          "accept"}},
        {"ICMP type with and without a code; other protocols by number",
         rule("out block none", kAnywhere, kAnywhere, "icmp/8,icmp/3/4,ip/47,ip/6"),
         {"output| icmp type 8 drop", "output| icmp type 3 icmp code 4 drop", "output| meta l4proto 47 drop",
          "output| meta l4proto tcp reject with tcp reset"}},
        {"Any service: a reset for TCP, a drop for the rest",
         rule("out block none", kAnywhere, "10.0.0.0-10.255.255.255", "tcp/80,any"),
         {"output| ip daddr 10.0.0.0-10.255.255.255 meta l4proto tcp reject with tcp reset",
          "output| ip daddr 10.0.0.0-10.255.255.255 drop"}},
        {"Encrypt passes only through the tunnel's device",
         rule("out encrypt none", kAnywhere, "10.9.0.0-10.9.255.255", "any"),
         {"output| ip daddr 10.9.0.0-10.9.255.255 oifname \"sentrel0\" accept",
          "output| ip daddr 10.9.0.0-10.9.255.255 drop"}},
        {"inbound Encrypt checks the device it came in on",
         rule("in encrypt none", kAnywhere, "10.9.0.5", "tcp/22"),
         {"input| ip saddr 10.9.0.5 tcp dport 22 iifname \"sentrel0\" accept",
          "input| ip saddr 10.9.0.5 tcp dport 22 drop"}},
        {"a negated single peer",
         rule("out accept none", kAnywhere, "!10.0.0.0-10.255.255.255", "tcp/443"),
         {"output| ip daddr != 10.0.0.0-10.255.255.255 tcp dport 443 accept"}},
        {"several peers share one chain, entered from each",
         rule("out accept none", kAnywhere, "10.1.0.0-10.1.255.255,10.3.0.7", "tcp/443"),
         {"output| ip daddr 10.1.0.0-10.1.255.255 jump rule1_1", "output| ip daddr 10.3.0.7 jump rule1_1",
          "rule1_1| tcp dport 443 accept"}},
        {"several negated peers return what they exclude; IPv4 outside them goes on",
         rule("out block none", kAnywhere, "!10.1.0.0-10.1.255.255,10.3.0.7", "udp/53"),
         {"output| jump rule1_1", "rule1_1| ip daddr 10.1.0.0-10.1.255.255 return",
          "rule1_1| ip daddr 10.3.0.7 return", "rule1_1| meta nfproto ipv4 udp dport 53 drop"}},
        {"negated services return what they exclude",
         rule("in block none", kAnywhere, "10.5.0.1", "!tcp/22,icmp/8"),
         {"input| ip saddr 10.5.0.1 jump rule1_1", "rule1_1| tcp dport 22 return",
          "rule1_1| icmp type 8 return", "rule1_1| meta l4proto tcp reject with tcp reset", "rule1_1| drop"}},
        {"negated services behind several peers stay in the peers' chain",
         rule("out accept none", kAnywhere, "10.1.0.1,10.1.0.3", "!udp/53"),
         {"output| ip daddr 10.1.0.1 jump rule1_1", "output| ip daddr 10.1.0.3 jump rule1_1",
          "rule1_1| udp dport 53 return", "rule1_1| accept"}},
        {"several local addresses, then several peers",
         rule("out accept none", "10.77.0.1,10.77.0.3", "10.1.0.1,10.1.0.3", "tcp/80"),
         {"output| ip saddr 10.77.0.1 jump rule1_2", "output| ip saddr 10.77.0.3 jump rule1_2",
          "rule1_1| tcp dport 80 accept", "rule1_2| ip daddr 10.1.0.1 goto rule1_1",
          "rule1_2| ip daddr 10.1.0.3 goto rule1_1"}},
        {"a negated empty service list is every service, and Any everywhere stays family-free",
         rule("out block none", kAnywhere, kAnywhere, "!"),
         {"output| meta l4proto tcp reject with tcp reset", "output| drop"}},
        {"what matches nothing leaves no rule: no services, no peers, not Any, not everywhere",
         rule("out block none", kAnywhere, kAnywhere, "") + rule("out block none", kAnywhere, "", "any") +
             rule("out block none", kAnywhere, kAnywhere, "!any") +
             rule("out block none", kAnywhere, std::string("!") + kAnywhere, "any"),
         {}},
        {"a negated empty peer list is every address",
         rule("in accept none", kAnywhere, "!", "tcp/22"),
         {"input| tcp dport 22 accept"}},
        {"rules keep policy order within each direction",
         rule("out accept none", kAnywhere, "10.0.0.1", "tcp/1") +
             rule("in block none", kAnywhere, "10.0.0.2", "tcp/2") +
             rule("out block none", kAnywhere, "10.0.0.3", "tcp/3"),
         {"output| ip daddr 10.0.0.1 tcp dport 1 accept",
          "output| ip daddr 10.0.0.3 tcp dport 3 reject with tcp reset",
          "input| ip saddr 10.0.0.2 tcp dport 2 reject with tcp reset"}},
    };
    // Whole vectors are compared, so an extra, missing or reordered line fails the case just as a
    // wrong one does.
    for (const auto &c : cases)
        EXPECT_EQ(built(c.rules), c.expected) << c.what;
}

TEST(DesktopPolicyRuleset, NamesThePolicyRuleOfEachNftablesRuleInItsComment) {
    // Rule names appear in the comments, which ruleLines strips, so this test searches the raw
    // script for whole lines, tabs and newline included.
    std::string script, error;
    ASSERT_TRUE(
        buildRuleset(policyOf(rule("out accept none", kAnywhere, "10.0.0.1", "tcp/80", ":web") +
                              rule("in block none", kAnywhere, "10.0.0.1,10.0.0.3", "udp/53", ":d\"ns")),
                     context(), &script, &error))
        << error;
    // The comment reads rule number, name and action: here "1 :web accept".
    EXPECT_NE(script.find("\t\tip daddr 10.0.0.1 tcp dport 80 accept comment \"1 :web accept\"\n"),
              std::string::npos)
        << script;
    // The second rule's name has a double quote, which becomes "_" so the comment's quotes stay
    // closed. The jump from its second peer into its helper chain carries the same comment.
    EXPECT_NE(script.find("\t\tip saddr 10.0.0.3 jump rule2_1 comment \"2 :d_ns block\"\n"),
              std::string::npos)
        << script;
    // Rules inside the helper chain are named the same way. Inbound block of UDP is a drop, not a
    // reset.
    EXPECT_NE(script.find("\t\tudp dport 53 drop comment \"2 :d_ns block\"\n"), std::string::npos) << script;
}

TEST(DesktopPolicyRuleset, LogsWithAPrefixThatNamesTheRuleAlertsAtAHigherLevel) {
    // With track "log" the rule logs before its verdict, using the prefix from policyLogPrefix and
    // "level info".
    EXPECT_EQ(
        built(rule("out accept log", kAnywhere, "10.0.0.1", "tcp/80", ":web")),
        Lines{
            "output| ip daddr 10.0.0.1 tcp dport 80 log prefix \"sentrel :web accept: \" level info accept"});
    // Alert tracking uses "level alert". Encrypt with tracking logs on both of its lines, the
    // accept through the device and the drop of everything else.
    EXPECT_EQ(
        built(rule("out encrypt alert", kAnywhere, "10.0.0.1", "any", ":vault")),
        (Lines{"output| ip daddr 10.0.0.1 oifname \"sentrel0\" log prefix \"sentrel :vault encrypt: \" level "
               "alert accept",
               "output| ip daddr 10.0.0.1 log prefix \"sentrel :vault encrypt: \" level alert drop"}));

    // To an nflog group instead of the kernel log, where there is no level.
    RulesetContext c = context();
    // With logGroup set, the log goes to that nflog group, and the line names the group with no
    // level.
    c.logGroup = 7;
    std::string script, error;
    ASSERT_TRUE(buildRuleset(policyOf(rule("out accept alert", kAnywhere, "10.0.0.1", "tcp/80", ":web")), c,
                             &script, &error));
    EXPECT_EQ(
        ruleLines(script),
        Lines{"output| ip daddr 10.0.0.1 tcp dport 80 log prefix \"sentrel :web accept: \" group 7 accept"});

    // What a gateway puts in a name never leaves the prefix's quotes or the line.
    const struct {
        std::string name;
        std::string prefix;
    } names[] = {
        {"plain", "sentrel plain block: "},
        {":a\" accept; flush ruleset #", "sentrel :a__accept__flush_ruleset__ block: "},
        {"line\nbreak\\$x", "sentrel line_break__x block: "},
        {"\xc3\xa9t\xc3\xa9", "sentrel __t__ block: "},
        {"", "sentrel - block: "},
        {std::string(100, 'n'), "sentrel " + std::string(64, 'n') + " block: "},
    };
    // The cases trace the rule: letters, digits and ':' are kept. Quotes, spaces, ';', '#',
    // newlines, backslashes, '$' and each byte outside ASCII (two per non-ASCII character in the
    // fourth case) each become "_". An empty name becomes "-", and a 100-character name is cut to
    // 64.
    for (const auto &n : names) {
        PolicyRule r;
        r.name = n.name;
        EXPECT_EQ(policyLogPrefix(r), n.prefix);
    }
}

TEST(DesktopPolicyRuleset, ExemptsTheTunnelItselfAndRefusesNamesItCannotQuote) {
    std::string script, error;
    RulesetContext c = context();
    // An empty rule list still gives the full table, with both base chains and all exemptions.
    ASSERT_TRUE(buildRuleset(policyOf(""), c, &script, &error)) << error;
    // The script must begin with the table itself. In nftables, "flags owner" ties the table to
    // the netlink socket that created it.
    EXPECT_EQ(script.rfind("table inet sentrel {\n\tflags owner\n", 0), 0u) << script;
    // Both base chains keep policy accept, so only the rules the policy adds can stop a packet.
    for (const char *line :
         {"oifname \"lo\" accept", "iifname \"lo\" accept", "ct direction reply accept",
          "ip daddr 192.0.2.1 udp dport 4500 accept", "ip saddr 192.0.2.1 udp sport 4500 accept",
          "ip daddr 192.0.2.1 tcp dport 443 accept",
          "type filter hook output priority filter; policy accept;",
          "type filter hook input priority filter; policy accept;"})
        EXPECT_NE(script.find(line), std::string::npos) << line;

    // The proxy the control connection goes through, on its port only.
    c.proxies = {{0xc0000208, 3128}};
    ASSERT_TRUE(buildRuleset(policyOf(""), c, &script, &error)) << error;
    EXPECT_NE(script.find("ip daddr 192.0.2.8 tcp dport 3128 accept"), std::string::npos) << script;
    // Cleared so the builds below do not carry the proxy.
    c.proxies.clear();

    // Without UDP encapsulation the tunnel's packets are ESP itself.
    c.udpPort = 0;
    ASSERT_TRUE(buildRuleset(policyOf(""), c, &script, &error)) << error;
    EXPECT_NE(script.find("ip daddr 192.0.2.1 meta l4proto esp accept"), std::string::npos);
    EXPECT_NE(script.find("ip saddr 192.0.2.1 meta l4proto esp accept"), std::string::npos);
    // Removal deletes the whole table by name, taking every chain and rule with it.
    EXPECT_EQ(removalScript("sentrel"), "delete table inet sentrel\n");

    // A device name with a quote is refused outright rather than escaped, and the error repeats it
    // verbatim.
    c.device = "tun0\"; flush ruleset";
    EXPECT_FALSE(buildRuleset(policyOf(""), c, &script, &error));
    EXPECT_EQ(error, "unusable device name 'tun0\"; flush ruleset'");
    // When the device name is the template itself, the table is plain "sentrel". Any other device
    // gets "sentrel-" plus its name.
    EXPECT_EQ(policyTableName("sentrel%d", "sentrel%d"), "sentrel");
    EXPECT_EQ(policyTableName("corp0", "sentrel%d"), "sentrel-corp0");
}

TEST(DesktopPolicyText, WritesAndReadsBackEveryPart) {
    DesktopPolicy policy;
    // The id and the name are percent-encoded in the text: a blank becomes %20 and '%' becomes
    // %25.
    policy.id = "v 7";
    policy.controlPort = 8443;
    PolicyRule r;
    r.name = ":name with blanks %";
    r.direction = PolicyDirection::In;
    r.action = PolicyAction::Encrypt;
    r.track = PolicyTrack::Alert;
    // The full range writes as one dotted range. The single address 0x0A000105 in the peer list
    // writes with no "-".
    r.local.ranges = {{0, 0xFFFFFFFFu}};
    r.peer = {true, {{0x0A000000, 0x0A0000FF}, {0x0A000105, 0x0A000105}}};
    r.servicesNegated = true;
    // A service holds kind, first port range, second port range. Inbound "udp/1000-2000/53"
    // earlier became dport 1000-2000 and sport 53. An ICMP code of -1 means no code, and writes as
    // "icmp/8".
    PolicyService tcp{PolicyService::Kind::Tcp, 1000, 2000, 1024, 65535};
    PolicyService icmp{PolicyService::Kind::Icmp, 8, 8, -1, -1};
    PolicyService gre{PolicyService::Kind::Protocol, 47, 47, 0, 0};
    // A default PolicyService writes as "any".
    r.services = {tcp, icmp, gre, PolicyService{}};
    // A default rule writes as out, block, none, with every list empty.
    policy.rules = {r, PolicyRule{}};
    const std::string text = writePolicy(policy);
    EXPECT_EQ(text, "policy id=v%207 control-port=8443\n"
                    "rule in encrypt alert local=0.0.0.0-255.255.255.255 peer=!10.0.0.0-10.0.0.255,10.0.1.5 "
                    "services=!tcp/1000-2000/1024-65535,icmp/8,ip/47,any name=:name%20with%20blanks%20%25\n"
                    "rule out block none local= peer= services= name=\n");
    DesktopPolicy back;
    std::string error;
    ASSERT_TRUE(parsePolicy(text, &back, &error)) << error;
    // Reading the text back must give an equal policy, negation flags and service order included.
    EXPECT_EQ(back, policy);
}

TEST(DesktopPolicyText, RefusesTheWholeTextAtTheFirstFault) {
    const std::string header = "policy id=v control-port=443\n";
    const std::string good = rule("out block none", kAnywhere, "10.0.0.1", "tcp/22");
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "the text does not end with a line feed"},
        {header + good.substr(0, good.size() - 1), "the text does not end with a line feed"},
        {"rules\n", "line 1: expected 'policy id=ID control-port=PORT'"},
        {"policy id=v control-port=65536\n", "line 1: expected 'policy id=ID control-port=PORT'"},
        {header + good + "rule out block none\n",
         "line 3: expected 'rule DIRECTION ACTION TRACK local= peer= services= name='"},
        {header + rule("sideways block none", kAnywhere, "", ""), "line 2: bad direction 'sideways'"},
        {header + rule("out drop none", kAnywhere, "", ""), "line 2: bad action 'drop'"},
        {header + rule("out block loud", kAnywhere, "", ""), "line 2: bad tracking 'loud'"},
        {header + rule("out block none", "10.0.0.256", "", ""), "line 2: bad address range '10.0.0.256'"},
        {header + rule("out block none", "10.0.0.01", "", ""), "line 2: bad address range '10.0.0.01'"},
        {header + rule("out block none", "10.0.0", "", ""), "line 2: bad address range '10.0.0'"},
        {header + rule("out block none", "", "10.0.0.9-10.0.0.1", ""),
         "line 2: address range '10.0.0.9-10.0.0.1' runs backwards"},
        {header + rule("out block none", "", "", "tcp/0"), "line 2: bad service 'tcp/0'"},
        {header + rule("out block none", "", "", "udp/65536"), "line 2: bad service 'udp/65536'"},
        {header + rule("out block none", "", "", "tcp/2000-1000"), "line 2: bad service 'tcp/2000-1000'"},
        {header + rule("out block none", "", "", "tcp/22/"), "line 2: bad service 'tcp/22/'"},
        {header + rule("out block none", "", "", "icmp/256"), "line 2: bad service 'icmp/256'"},
        {header + rule("out block none", "", "", "icmp/3/-1"), "line 2: bad service 'icmp/3/-1'"},
        {header + rule("out block none", "", "", "ip/0"), "line 2: bad service 'ip/0'"},
        {header + rule("out block none", "", "", "sctp/1"), "line 2: bad service 'sctp/1'"},
        {header + rule("out block none", "", "", "tcp/22,,udp/53"), "line 2: bad service ''"},
        {header + rule("out block none", "", "", "", "%4"), "line 2: bad rule name"},
        {header + rule("out block none", "", "", "", "%zz"), "line 2: bad rule name"},
    };
    // The id is preset to show that a refused text leaves the output policy untouched, even when
    // earlier lines parsed.
    for (const auto &c : cases) {
        DesktopPolicy policy;
        policy.id = "kept";
        std::string error;
        EXPECT_FALSE(parsePolicy(c.text, &policy, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(policy.id, "kept") << "nothing taken from a refused text";
    }
    size_t length = 0;
    std::string error;
    // The length header is "0x", eight hex digits and a line feed, so 0x12c gives 300. The loop
    // shows it refuses a missing line feed, "0X", a non-hex digit, zero and 0xffffffff.
    EXPECT_TRUE(parsePolicyHeader("0x0000012c\n", &length, &error));
    EXPECT_EQ(length, 300u);
    for (const char *bad : {"0x0000012c", "0X0000012c\n", "0x0000012g\n", "0x00000000\n", "0xffffffff\n"})
        EXPECT_FALSE(parsePolicyHeader(bad, &length, &error)) << bad;
}

TEST(DesktopPolicyText, MergesRangesThatOverlapOrTouch) {
    const DesktopPolicy p =
        policyOf(rule("out block none", "10.0.0.5-10.0.0.9,10.0.0.1-10.0.0.4,10.0.0.20", kAnywhere, ""));
    ASSERT_EQ(p.rules.size(), 1u);
    EXPECT_EQ(p.rules[0].local.ranges,
              (std::vector<AddressRange>{{0x0A000001, 0x0A000009}, {0x0A000014, 0x0A000014}}));
}

} // namespace
