// Faults the simulator injects into its replies, chosen per request type and per
// occurrence of that type. One rule is written
//   TYPE[:WHICH]=ACTION[,ACTION...]
// TYPE is a request type (NACHello, NacGetSupportedAuthenticationMethods,
// NACuserNpassAuth, NACSessionConfig, NACKeepAlive, NacLogOut, and on the gateway
// side ClientHello, LocationAwareness, UserPass, MultiChallange, CertAuth,
// ClientSettings, KeyManagement, CertEnrollmentRequest, CertRenewalRequest) or
// "*" for every type; WHICH is N (the Nth request of that type, counted from 1 over the whole
// run), N-M, N+ (the Nth and every later one), and all of them when left out.
// The actions are listed by usage().
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sentrel::pdpsim {

// What happens on the wire instead of a normal reply.
enum class WireFault {
    None,
    Garbage,     // a body that is not a set
    NoLength,    // a reply header without Content-length
    Silence,     // no reply at all; the connection stays open until the client gives up
    Close,       // the connection is closed without a reply
    StallHeader, // the status line and part of the header, then nothing until the client gives up
    ResetBody,   // the header and half the body, then a TCP reset
    HugeLength,  // a Content-length of 2 GiB before the real body
};

// Everything the matching rules ask for one request, merged in rule order.
struct FaultActions {
    std::optional<int> returnCode;        // :ResponseData :ReturnCode
    std::optional<int> headerCode;        // :ResponseHeader :return_code
    std::optional<std::string> errorDesc; // :ResponseData :ErrorDesc
    std::optional<std::string> upgradeUrl;
    std::vector<std::pair<std::string, std::string>> sets; // path, value
    std::vector<std::pair<std::string, size_t>> fills;     // path, length
    std::vector<std::string> omits;                        // path
    WireFault wire = WireFault::None;
    int delayMs = 0;
    std::vector<std::string> rules; // the matching rules as written, for the record

    bool empty() const { return rules.empty(); }
};

struct FaultRule {
    std::string type; // "*" for every type
    long first = 1;
    long last = -1; // -1: no upper bound
    FaultActions actions;
    std::string text;
};

class FaultPlan {
public:
    // Parses one rule; on error returns false and sets *error to a message that
    // names the rule and what is wrong with it.
    static bool parse(const std::string &text, FaultRule *rule, std::string *error);
    static const char *usage();

    void add(FaultRule rule) { rules_.push_back(std::move(rule)); }
    void replace(std::vector<FaultRule> rules) { rules_ = std::move(rules); }
    size_t size() const { return rules_.size(); }

    // Merges the actions of every rule that matches the occurrence-th request
    // (from 1) of the given type.
    FaultActions match(const std::string &type, long occurrence) const;

private:
    std::vector<FaultRule> rules_;
};

} // namespace sentrel::pdpsim
