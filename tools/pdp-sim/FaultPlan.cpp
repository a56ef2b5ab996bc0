/*
 * Parses textual fault rules into FaultRule values and merges the rules that apply to one request
 * into a single FaultActions. FaultPlan::parse splits a rule at the first '=' into a selector and
 * a comma-separated action list. The selector's occurrence part goes to parseWhich and each action
 * goes to parseAction, which fill the rule in place. FaultPlan::match then walks rules_ in order:
 * later rules override single-valued fields, and list fields (sets, fills, omits, rules) are
 * appended.
 */
#include "pdp-sim/FaultPlan.h"

#include <cerrno>
#include <cstdlib>

namespace sentrel::pdpsim {
namespace {

// Takes only a complete base-10 number. Trailing characters make *end non-zero, and out-of-range
// input sets errno, so "12x" and "99999999999999999999" both fail; *out is left untouched on
// failure.
bool parseNumber(const std::string &text, long *out) {
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

// An empty WHICH leaves the defaults that parse reset the rule to (first 1, last -1), which
// selects every occurrence.
bool parseWhich(const std::string &which, FaultRule *rule) {
    if (which.empty()) return true;
    // "4+" gives first 4 and last -1, where -1 means no upper bound.
    if (which.back() == '+') {
        rule->last = -1;
        return parseNumber(which.substr(0, which.size() - 1), &rule->first) && rule->first >= 1;
    }
    // Only the first '-' splits, and the lower part must itself parse. So "-3" fails, because the
    // text before the dash is empty.
    auto dash = which.find('-');
    if (dash == std::string::npos) {
        // A single number selects exactly one occurrence: "3" gives first 3 and last 3.
        if (!parseNumber(which, &rule->first) || rule->first < 1) return false;
        rule->last = rule->first;
        return true;
    }
    // "3-5" gives first 3 and last 5. A reversed range such as "5-3" is rejected by the last >=
    // first check.
    return parseNumber(which.substr(0, dash), &rule->first) &&
           parseNumber(which.substr(dash + 1), &rule->last) && rule->first >= 1 && rule->last >= rule->first;
}

// One action "name" or "name:argument".
bool parseAction(const std::string &action, FaultActions *a, std::string *why) {
    auto colon = action.find(':');
    std::string name = action.substr(0, colon);
    std::string arg = colon == std::string::npos ? std::string() : action.substr(colon + 1);
    // hasArg tells "desc" from "desc:", because an empty arg alone cannot show whether a colon was
    // present.
    bool hasArg = colon != std::string::npos;
    long number = 0;

    static const std::pair<const char *, WireFault> kWireFaults[] = {
        {"garbage", WireFault::Garbage},          {"no-length", WireFault::NoLength},
        {"silence", WireFault::Silence},          {"close", WireFault::Close},
        {"stall-header", WireFault::StallHeader}, {"reset-body", WireFault::ResetBody},
        {"huge-length", WireFault::HugeLength},
    };
    // Wire faults take no argument, and a later wire action in the same rule replaces an earlier
    // one.
    for (const auto &[wireName, wire] : kWireFaults) {
        if (name != wireName) continue;
        // The comma expression sets the reason and yields false in one return.
        if (hasArg) return *why = "'" + name + "' takes no argument", false;
        a->wire = wire;
        return true;
    }
    if (name == "return" || name == "header" || name == "delay") {
        // parseNumber refuses an empty arg, so a missing argument and a non-numeric one give the
        // same message.
        if (!parseNumber(arg, &number)) return *why = "'" + name + "' needs a decimal number", false;
        if (name == "return") a->returnCode = static_cast<int>(number);
        if (name == "header") a->headerCode = static_cast<int>(number);
        if (name == "delay") {
            // Only delay is range-checked here; return and header codes take any number that
            // strtol accepts.
            if (number < 0) return *why = "'delay' needs a non-negative number", false;
            a->delayMs = static_cast<int>(number);
        }
        return true;
    }
    if (name == "desc" || name == "url") {
        // "desc:" with nothing after the colon is accepted and sets an empty text; only a missing
        // colon is refused.
        if (!hasArg) return *why = "'" + name + "' needs a text", false;
        (name == "desc" ? a->errorDesc : a->upgradeUrl) = arg;
        return true;
    }
    if (name == "omit") {
        // Each omit is appended, so one rule can leave out several attributes.
        if (arg.empty()) return *why = "'omit' needs a path", false;
        a->omits.push_back(arg);
        return true;
    }
    if (name == "set" || name == "fill") {
        auto eq = arg.find('=');
        // The split is at the first '=' and the path must be non-empty, so "set:A/b=x=y" stores
        // path "A/b" with value "x=y". The value may be empty.
        if (eq == std::string::npos || eq == 0) return *why = "'" + name + "' needs PATH=VALUE", false;
        std::string path = arg.substr(0, eq);
        std::string value = arg.substr(eq + 1);
        if (name == "set") {
            a->sets.emplace_back(path, value);
            return true;
        }
        // The fill length is bounded to 0..1000000; "fill:ResponseHeader/session_id=5000" yields a
        // 5000-character value.
        if (!parseNumber(value, &number) || number < 0 || number > 1000000)
            return *why = "'fill' needs a length from 0 to 1000000", false;
        a->fills.emplace_back(path, static_cast<size_t>(number));
        return true;
    }
    *why = "unknown action '" + name + "'";
    return false;
}

} // namespace

// The rule is reset and its text stored before anything can fail, so on error *rule holds a partly
// filled rule that callers should not use.
bool FaultPlan::parse(const std::string &text, FaultRule *rule, std::string *error) {
    auto fail = [&](const std::string &why) {
        *error = "bad fault rule '" + text + "': " + why;
        return false;
    };
    *rule = FaultRule{};
    rule->text = text;
    // The first '=' ends the selector, so any '=' inside set or fill actions stays in the action
    // text.
    auto eq = text.find('=');
    if (eq == std::string::npos) return fail("expected TYPE[:WHICH]=ACTION");
    std::string selector = text.substr(0, eq);
    std::string actions = text.substr(eq + 1);
    auto colon = selector.find(':');
    rule->type = selector.substr(0, colon);
    if (rule->type.empty()) return fail("missing request type");
    // The text before the colon becomes the type without checks; only the occurrence part after
    // the colon is validated.
    if (colon != std::string::npos && !parseWhich(selector.substr(colon + 1), rule))
        return fail("occurrence must be N, N-M or N+ with N from 1");
    if (actions.empty()) return fail("no action");

    size_t start = 0;
    // Using <= lets a trailing comma yield one more, empty, action, so "NACHello=close," fails
    // with "empty action". "NACKeepAlive:2=return:1703,delay:500" is parsed as two actions.
    while (start <= actions.size()) {
        auto comma = actions.find(',', start);
        std::string action =
            actions.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::string why;
        if (action.empty()) return fail("empty action");
        if (!parseAction(action, &rule->actions, &why)) return fail(why);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Recording its own text makes the rule's actions non-empty by FaultActions::empty(), even for
    // actions that set nothing else.
    rule->actions.rules.push_back(text);
    return true;
}

// Example: with rules "*=delay:100" then "NACHello:2=delay:500", the second NACHello gets delay
// 500, and every other request gets 100.
FaultActions FaultPlan::match(const std::string &type, long occurrence) const {
    FaultActions merged;
    for (const auto &rule : rules_) {
        if (rule.type != "*" && rule.type != type) continue;
        // A last of -1 removes the upper bound, so only first limits open-ended rules.
        if (occurrence < rule.first || (rule.last >= 0 && occurrence > rule.last)) continue;
        const FaultActions &a = rule.actions;
        // These tests check presence in the optional, so an explicit "return:0" still overrides
        // earlier rules.
        if (a.returnCode) merged.returnCode = a.returnCode;
        if (a.headerCode) merged.headerCode = a.headerCode;
        if (a.errorDesc) merged.errorDesc = a.errorDesc;
        if (a.upgradeUrl) merged.upgradeUrl = a.upgradeUrl;
        if (a.wire != WireFault::None) merged.wire = a.wire;
        // delayMs is a plain int, so a later "delay:0" cannot cancel an earlier delay.
        if (a.delayMs) merged.delayMs = a.delayMs;
        merged.sets.insert(merged.sets.end(), a.sets.begin(), a.sets.end());
        merged.fills.insert(merged.fills.end(), a.fills.begin(), a.fills.end());
        merged.omits.insert(merged.omits.end(), a.omits.begin(), a.omits.end());
        // Every rule that matched is listed, which makes merged.empty() false exactly when at
        // least one rule applied.
        merged.rules.push_back(rule.text);
    }
    return merged;
}

const char *FaultPlan::usage() {
    return "Fault rules (--fault RULE, repeatable; or one rule per line in --fault-file):\n"
           "  TYPE[:WHICH]=ACTION[,ACTION...]\n"
           "  TYPE   NACHello, NacGetSupportedAuthenticationMethods, NACuserNpassAuth,\n"
           "         NACSessionConfig, NACKeepAlive, NacLogOut; ClientHello, LocationAwareness,\n"
           "         UserPass, MultiChallange, CertAuth, ClientSettings, KeyManagement;\n"
           "         or * for every type\n"
           "  WHICH  N (the Nth request of TYPE since start, from 1), N-M, N+ (N and later);\n"
           "         every request of TYPE when left out\n"
           "  ACTION\n"
           "    return:N       answer :ResponseData :ReturnCode N (with an :ErrorDesc; for 202\n"
           "                   also :UpgradeParamSet :DOWNLOAD_URL)\n"
           "    header:N       answer :ResponseHeader :return_code N (601, 402, 603, 505, ...)\n"
           "    desc:TEXT      the :ErrorDesc text\n"
           "    url:URL        the :DOWNLOAD_URL of an upgrade demand\n"
           "    omit:PATH      leave the attribute out, e.g. omit:ResponseData/UpgradeParamSet\n"
           "    set:PATH=TEXT  give the attribute that value (created when missing)\n"
           "    fill:PATH=N    give the attribute a value of N characters '7' (oversize values)\n"
           "    garbage        a reply body that is not a set\n"
           "    no-length      a reply without a Content-length header\n"
           "    silence        no reply; the connection stays open until the client closes it\n"
           "    close          close the connection without a reply\n"
           "    stall-header   send the status line and part of the header, then nothing more\n"
           "    reset-body     send the header and half the body, then reset the connection\n"
           "    huge-length    announce a Content-length of 2 GiB, then send the real body\n"
           "    delay:MS       wait MS milliseconds before replying\n"
           "  PATH is attribute names without colons joined by '/', e.g.\n"
           "  ResponseHeader/session_id or ResponseData/UserAuthMethods/1/params/publicKey\n"
           "  (a number N selects the Nth unnamed list entry). Texts cannot hold a comma.\n"
           "  Examples: --fault NACKeepAlive:2=return:1703   --fault NACHello=omit:ResponseData\n"
           "            --fault 'NACSessionConfig=return:202,url:https://example.test/agent.pkg'\n";
}

} // namespace sentrel::pdpsim
