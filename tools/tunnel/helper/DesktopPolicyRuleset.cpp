/*
 * Turns a desktop policy into the text of an nftables script for one inet table. buildRuleset
 * checks the device and table names, then opens the output and input base chains with lines that
 * let loopback traffic, replies and the tunnel's own traffic through. It then hands each policy
 * rule, in order, to a RuleWriter. The writer appends the rule's lines to the base chain for its
 * direction and pushes any sub-chains it needs onto a shared list, which is written after both
 * base chains. A rule that can match no packet leaves only a comment line.
 */
#include "tunnel/helper/DesktopPolicyRuleset.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace sentrel::tunnel {
namespace {

// Log prefixes and rule comments carry at most this many characters of a rule's name.
constexpr size_t kMaxLoggedName = 64;
// Indexed by the integer value of a PolicyAction, for log prefixes and rule comments.
const char *const kActionNames[] = {"block", "encrypt", "accept"};

// Names that go into the script between quotes or as identifiers.
bool safeName(const std::string &name, size_t maxLength, bool allowPercent) {
    // Empty names and names longer than maxLength fail. '%' passes only with allowPercent, which
    // buildRuleset grants to the device name but not to the table name.
    return !name.empty() && name.size() <= maxLength && std::all_of(name.begin(), name.end(), [&](char c) {
        return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
               (allowPercent && c == '%');
    });
}

// Which packets a part of a rule leaves in.
enum class Reach { Nothing, Everything, Some };

// An empty list matches no address, so negating it matches all. A list that covers the whole space
// matches all, so negating it matches none. For example, a peer set with no ranges and negated
// true gives Everything, and the peer part drops out of the written rule.
Reach reachOf(const AddressSet &set) {
    if (set.ranges.empty()) return set.negated ? Reach::Everything : Reach::Nothing;
    if (set.whole()) return set.negated ? Reach::Nothing : Reach::Everything;
    return Reach::Some;
}

bool hasAny(const PolicyRule &rule) {
    return std::any_of(rule.services.begin(), rule.services.end(),
                       [](const PolicyService &s) { return s.kind == PolicyService::Kind::Any; });
}

// Services follow the same table as addresses, with a service of kind Any standing for a whole
// range, so an Any in a negated list excludes every packet.
Reach reachOfServices(const PolicyRule &rule) {
    if (rule.services.empty()) return rule.servicesNegated ? Reach::Everything : Reach::Nothing;
    if (hasAny(rule)) return rule.servicesNegated ? Reach::Nothing : Reach::Everything;
    return Reach::Some;
}

// Each match text ends in a space so that a verdict can follow directly. TCP and UDP match
// destination ports, and source ports only when srcFirst is above 0. For ICMP, portFirst holds the
// type and srcFirst, when not negative, the code. For Protocol, portFirst is the IP protocol
// number, written by name for 1, 6 and 17. Any is never reached from serviceLevel, because a list
// holding Any is always Everything or Nothing.
std::string serviceMatch(const PolicyService &s) {
    switch (s.kind) {
    case PolicyService::Kind::Any:
        return "";
    case PolicyService::Kind::Tcp:
    case PolicyService::Kind::Udp: {
        const char *proto = s.kind == PolicyService::Kind::Tcp ? "tcp" : "udp";
        std::string out = std::string(proto) + " dport " + portRangeText(s.portFirst, s.portLast);
        if (s.srcFirst > 0)
            out += std::string(" ") + proto + " sport " + portRangeText(s.srcFirst, s.srcLast);
        return out + " ";
    }
    case PolicyService::Kind::Icmp:
        return "icmp type " + std::to_string(s.portFirst) +
               (s.srcFirst >= 0 ? " icmp code " + std::to_string(s.srcFirst) : "") + " ";
    case PolicyService::Kind::Protocol:
        switch (s.portFirst) {
        case 1:
            return "meta l4proto icmp ";
        case 6:
            return "meta l4proto tcp ";
        case 17:
            return "meta l4proto udp ";
        default:
            return "meta l4proto " + std::to_string(s.portFirst) + " ";
        }
    }
    return "";
}

enum class Carries { Tcp, NotTcp, Mixed };

// Decides how Block refuses packets. A null service (standing for every service) and Any are
// Mixed. Protocol counts as TCP only for protocol 6. UDP, ICMP and other protocols are NotTcp.
Carries carries(const PolicyService *s) {
    if (!s) return Carries::Mixed;
    switch (s->kind) {
    case PolicyService::Kind::Tcp:
        return Carries::Tcp;
    case PolicyService::Kind::Protocol:
        return s->portFirst == 6 ? Carries::Tcp : Carries::NotTcp;
    case PolicyService::Kind::Any:
        return Carries::Mixed;
    default:
        return Carries::NotTcp;
    }
}

// One rule of the policy turned into nftables rules, sub-chains where a part
// has several values or a negation (nftables 1.0.6 loads anonymous and named
// sets in time that grows with the square of their number; chains grow linearly).
class RuleWriter {
public:
    // Every nftables rule carries `comment`, so that a listing of the table
    // shows which rule of the policy it comes from.
    RuleWriter(const PolicyRule &rule, size_t index, const RulesetContext &context, std::string comment,
               std::vector<std::string> *chains)
        : rule_(rule), index_(index), context_(context), comment_(std::move(comment)), chains_(chains) {}

    // The rule's lines for its base chain.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        // Starts at level 0, the local addresses, with an empty prefix in the base chain. Lines
        // are built bare: base lines get the comment here and sub-chain lines get it in newChain,
        // so each line is commented exactly once.
        addressLevel(0, "", /*inBase=*/true, &out);
        return commented(std::move(out));
    }

private:
    bool outbound() const { return rule_.direction == PolicyDirection::Out; }

    std::vector<std::string> commented(std::vector<std::string> lines) const {
        for (std::string &line : lines)
            line += " comment \"" + comment_ + "\"";
        return lines;
    }

    std::string newChain(const std::vector<std::string> &body) {
        // Names stay unique in the table by joining the policy index with a per-rule counter, so
        // rule 3's sub-chains are rule3_1, rule3_2 and so on. Deeper chains are created first, so
        // they come before the chain that leads to them.
        const std::string name = "rule" + std::to_string(index_) + "_" + std::to_string(++chainCount_);
        std::string text = "\tchain " + name + " {\n";
        for (const std::string &line : commented(body))
            text += "\t\t" + line + "\n";
        chains_->push_back(text + "\t}\n");
        return name;
    }

    // level 0: this machine's addresses, 1: the peer's.
    void addressLevel(int level, const std::string &prefix, bool inBase, std::vector<std::string> *out) {
        if (level == 2) return serviceLevel(prefix, inBase, out);
        const AddressSet &set = level == 0 ? rule_.local : rule_.peer;
        // Local addresses are the source of outbound packets and the destination of inbound ones,
        // and the peer's addresses the other way round. For an outbound rule, level 0 gives ip
        // saddr and level 1 gives ip daddr.
        const bool source = (level == 0) == outbound();
        const std::string selector = source ? "ip saddr " : "ip daddr ";
        // A part that matches every address adds nothing to the match and goes straight on to the
        // next level.
        if (reachOf(set) == Reach::Everything) return addressLevel(level + 1, prefix, inBase, out);
        // One range fits on the same line as the rest of the match, as a plain or != comparison,
        // so no sub-chain is needed.
        if (set.ranges.size() == 1)
            return addressLevel(level + 1,
                                prefix + selector + (set.negated ? "!= " : "") +
                                    addressRangeText(set.ranges[0]) + " ",
                                inBase, out);
        if (set.negated) {
            // The addresses it excludes return to the base chain (the rule does
            // not apply to them, whatever else it asks); IPv4 outside them goes on.
            std::vector<std::string> body;
            for (const AddressRange &r : set.ranges)
                body.push_back(selector + addressRangeText(r) + " return");
            // The rest of the rule follows the return lines in the same body. Without meta nfproto
            // ipv4, IPv6 packets would reach the verdicts, since no ip saddr or daddr line returns
            // them. Outside the base chain the prefix gathered so far is kept, because the body is
            // inlined into the calling chain.
            addressLevel(level + 1, (inBase ? "" : prefix) + "meta nfproto ipv4 ", false, &body);
            // From the base chain, the body becomes a sub-chain reached by jump. Inside a
            // sub-chain the body is inlined instead, and its return lines still lead back to the
            // base chain.
            if (inBase) return out->push_back(prefix + "jump " + newChain(body));
            out->insert(out->end(), body.begin(), body.end());
            return;
        }
        std::vector<std::string> body;
        // With several ranges, the rest of the rule is written once into its own chain, and each
        // range gets a line that leads there.
        addressLevel(level + 1, "", false, &body);
        const std::string next = newChain(body);
        for (const AddressRange &r : set.ranges)
            out->push_back(prefix + selector + addressRangeText(r) + (inBase ? " jump " : " goto ") + next);
    }

    void serviceLevel(const std::string &prefix, bool inBase, std::vector<std::string> *out) {
        // When every service matches, one set of verdicts is written with no service, and Block
        // then treats the packets as Mixed.
        if (reachOfServices(rule_) == Reach::Everything) return verdicts(prefix, nullptr, out);
        if (!rule_.servicesNegated) {
            // Each service gets its own match and verdict lines, so the rule writes at least one
            // line per service.
            for (const PolicyService &s : rule_.services)
                verdicts(prefix + serviceMatch(s), &s, out);
            return;
        }
        // As for negated addresses: an excluded service returns to the base chain.
        std::vector<std::string> body;
        for (const PolicyService &s : rule_.services)
            body.push_back(serviceMatch(s) + "return");
        // The verdicts after the return lines carry no service match, so they are written as for
        // Mixed packets.
        verdicts(inBase ? "" : prefix, nullptr, &body);
        if (inBase) return out->push_back(prefix + "jump " + newChain(body));
        out->insert(out->end(), body.begin(), body.end());
    }

    std::string logStatement() const {
        // A rule with no tracking gets no log statement. An nflog group, used when logGroup is 0
        // or above, takes precedence over a kernel log level. Otherwise Alert rules log at level
        // alert and all others at info.
        if (rule_.track == PolicyTrack::None) return "";
        const std::string prefix = "log prefix \"" + policyLogPrefix(rule_) + "\" ";
        if (context_.logGroup >= 0) return prefix + "group " + std::to_string(context_.logGroup) + " ";
        return prefix + "level " + (rule_.track == PolicyTrack::Alert ? "alert " : "info ");
    }

    void verdicts(const std::string &match, const PolicyService *service,
                  std::vector<std::string> *out) const {
        const std::string log = logStatement();
        // The log statement sits just before the verdict on each line, and each verdict ends the
        // packet's path, so a packet is logged only by the line that decides it.
        switch (rule_.action) {
        case PolicyAction::Accept:
            out->push_back(match + log + "accept");
            return;
        case PolicyAction::Encrypt:
            // Encrypt accepts a matching packet only if it leaves through the tunnel device
            // (outbound) or came in on it (inbound). The drop line comes after the accept line, so
            // every other matching packet is dropped.
            out->push_back(match + (outbound() ? "oifname \"" : "iifname \"") + context_.device + "\" " +
                           log + "accept");
            out->push_back(match + log + "drop");
            return;
        case PolicyAction::Block:
            switch (carries(service)) {
            case Carries::Tcp:
                out->push_back(match + log + "reject with tcp reset");
                return;
            case Carries::NotTcp:
                out->push_back(match + log + "drop");
                return;
            case Carries::Mixed:
                // Mixed traffic needs two lines: TCP packets are reset first, and everything left
                // falls to the drop.
                out->push_back(match + "meta l4proto tcp " + log + "reject with tcp reset");
                out->push_back(match + log + "drop");
                return;
            }
        }
    }

    // The rule and context are held by reference, so the writer must not outlive the objects that
    // buildRuleset passes in.
    const PolicyRule &rule_;
    size_t index_;
    const RulesetContext &context_;
    const std::string comment_;
    // The list of sub-chain texts belongs to buildRuleset and is shared by the writers of all
    // rules.
    std::vector<std::string> *chains_;
    // Counts this rule's sub-chains, for their names.
    int chainCount_ = 0;
};

// Cuts the text to limit characters first, then replaces every character other than letters,
// digits and . _ : - with '_'. For example, "web mail" gives "web_mail". An empty result becomes
// "-".
std::string sanitised(const std::string &text, size_t limit) {
    std::string out;
    for (char c : text.substr(0, limit))
        out +=
            isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == ':' || c == '-' ? c : '_';
    return out.empty() ? "-" : out;
}

// Each base chain hooks at filter priority with policy accept, so a packet that gets no verdict
// from any line passes.
std::string baseChain(const char *name, const char *hook, const std::vector<std::string> &lines) {
    std::string text = std::string("\tchain ") + name + " {\n\t\ttype filter hook " + hook +
                       " priority filter; policy accept;\n";
    for (const std::string &line : lines)
        text += "\t\t" + line + "\n";
    return text + "\t}\n";
}

} // namespace

// A non-default device name is cut to 15 characters and sanitised, so "tun1" gives "sentrel-tun1".
std::string policyTableName(const std::string &deviceName, const std::string &defaultDeviceName) {
    if (deviceName == defaultDeviceName) return "sentrel";
    return "sentrel-" + sanitised(deviceName, 15);
}

std::string policyLogPrefix(const PolicyRule &rule) {
    return "sentrel " + sanitised(rule.name, kMaxLoggedName) + " " +
           kActionNames[static_cast<int>(rule.action)] + ": ";
}

bool buildRuleset(const DesktopPolicy &policy, const RulesetContext &context, std::string *script,
                  std::string *error) {
    // Both names are written into the script, so they are checked before any text is built. The
    // comma operator sets the error and returns false in one statement.
    if (!safeName(context.device, 15, true))
        return *error = "unusable device name '" + context.device + "'", false;
    // The table name must also start with a letter, may be up to 32 characters long and may not
    // contain '%'.
    if (!safeName(context.table, 32, false) || !isalpha(static_cast<unsigned char>(context.table[0])))
        return *error = "unusable table name '" + context.table + "'", false;
    const std::string gateway = addressRangeText({context.gateway, context.gateway});
    // These fixed lines head each base chain, so loopback and reply packets are accepted before
    // any policy rule sees them.
    std::vector<std::string> output = {"oifname \"lo\" accept",
                                       "# what answers a connection was judged with its first packet",
                                       "ct direction reply accept"};
    std::vector<std::string> input = {"iifname \"lo\" accept", "ct direction reply accept"};
    // With a gateway of 0, no tunnel lines are written, and the control port and proxies are left
    // to the policy.
    if (context.gateway != 0) {
        output.push_back("# the tunnel itself");
        // The tunnel's own packets are matched as UDP to and from udpPort when it is set, and as
        // ESP otherwise.
        if (context.udpPort != 0) {
            output.push_back("ip daddr " + gateway + " udp dport " + std::to_string(context.udpPort) +
                             " accept");
            input.push_back("ip saddr " + gateway + " udp sport " + std::to_string(context.udpPort) +
                            " accept");
        } else {
            output.push_back("ip daddr " + gateway + " meta l4proto esp accept");
            input.push_back("ip saddr " + gateway + " meta l4proto esp accept");
        }
        // The control connection and the proxies get outbound TCP lines only; their answers pass
        // by the ct reply line.
        if (policy.controlPort != 0)
            output.push_back("ip daddr " + gateway + " tcp dport " + std::to_string(policy.controlPort) +
                             " accept");
        for (const auto &[address, port] : context.proxies)
            output.push_back("ip daddr " + addressRangeText({address, address}) + " tcp dport " +
                             std::to_string(port) + " accept");
    }
    std::vector<std::string> chains;
    for (size_t i = 0; i < policy.rules.size(); ++i) {
        const PolicyRule &rule = policy.rules[i];
        const bool outbound = rule.direction == PolicyDirection::Out;
        std::vector<std::string> &base = outbound ? output : input;
        const std::string comment = std::to_string(i + 1) + " " + sanitised(rule.name, kMaxLoggedName) + " " +
                                    kActionNames[static_cast<int>(rule.action)];
        // If any one part reaches Nothing, the whole rule matches nothing, so only a comment line
        // marks its place.
        if (reachOf(rule.local) == Reach::Nothing || reachOf(rule.peer) == Reach::Nothing ||
            reachOfServices(rule) == Reach::Nothing) {
            base.push_back("# " + comment + ": matches nothing");
            continue;
        }
        // i + 1 numbers the comments and sub-chain names from 1.
        RuleWriter writer(rule, i + 1, context, comment, &chains);
        for (std::string &line : writer.lines())
            base.push_back(std::move(line));
    }
    std::string text;
    // Both base chains come first, followed by every sub-chain in the order it was created.
    text += "table inet " + context.table + " {\n\tflags owner\n";
    text += baseChain("output", "output", output);
    text += baseChain("input", "input", input);
    for (const std::string &chain : chains)
        text += chain;
    *script = text + "}\n";
    return true;
}

std::string removalScript(const std::string &table) {
    return "delete table inet " + table + "\n";
}

} // namespace sentrel::tunnel
