// The gateway's desktop firewall policy as sentrel-tunnel hands it to the
// helper: the rules that apply to the user, in policy order, in a line-based
// text of their own. The helper holds CAP_NET_ADMIN, so its reader checks the
// whole text, every value within its bounds, before anything is taken from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sentrel::tunnel {

// Inclusive IPv4 range in host byte order.
struct AddressRange {
    uint32_t first = 0;
    uint32_t last = 0;
    bool operator==(const AddressRange &) const = default;
};

// One side of a rule: its ranges, or every address outside them when negated.
struct AddressSet {
    bool negated = false;
    std::vector<AddressRange> ranges; // sorted, none overlapping or touching
    bool operator==(const AddressSet &) const = default;
    bool whole() const { return ranges.size() == 1 && ranges[0].first == 0 && ranges[0].last == 0xFFFFFFFFu; }
};

struct PolicyService {
    enum class Kind { Any, Tcp, Udp, Icmp, Protocol };
    Kind kind = Kind::Any;
    // Tcp, Udp: destination and source port ranges (0 when not given; last
    // equals first for a single port). Icmp: type in portFirst, code in
    // srcFirst (-1 when any code). Protocol: the IP protocol number in portFirst.
    int portFirst = 0, portLast = 0;
    int srcFirst = 0, srcLast = 0;
    bool operator==(const PolicyService &) const = default;
};

enum class PolicyDirection { In, Out };
enum class PolicyAction { Block, Encrypt, Accept };
enum class PolicyTrack { None, Log, Alert };

struct PolicyRule {
    std::string name; // as the gateway wrote it; sanitised wherever it is shown
    PolicyDirection direction = PolicyDirection::Out;
    PolicyAction action = PolicyAction::Block;
    PolicyTrack track = PolicyTrack::None;
    AddressSet local; // this machine's side
    AddressSet peer;
    bool servicesNegated = false;
    std::vector<PolicyService> services;
    bool operator==(const PolicyRule &) const = default;
};

struct DesktopPolicy {
    std::string id;           // the gateway's version of the policy, for messages
    uint16_t controlPort = 0; // the gateway's TCP port, which the policy never catches
    std::vector<PolicyRule> rules;
    bool operator==(const DesktopPolicy &) const = default;
};

constexpr size_t kMaxPolicyLength = 64u << 20; // 64 MiB of text
constexpr size_t kMaxPolicyRules = 100000;

// "10.0.0.1" or "10.0.0.0-10.0.0.255"; "22" or "1000-2000".
std::string addressRangeText(const AddressRange &range);
std::string portRangeText(int first, int last);

std::string writePolicy(const DesktopPolicy &policy);
// The whole text or nothing: false with the first fault and its line in *error.
bool parsePolicy(std::string_view text, DesktopPolicy *out, std::string *error);

// The framing of the policy channel: "0x%08x\n" with the text's length, then the text.
std::string framePolicy(const std::string &text);
bool parsePolicyHeader(std::string_view header, size_t *length, std::string *error);

} // namespace sentrel::tunnel
