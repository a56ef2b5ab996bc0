// What the engine found when it looked for its PDP by DNS SRV discovery or in
// the rule base, kept so that a front end can tell the user why there is no
// server instead of only that there is none.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <optional>

#include "engine/SRVResolver.h"

namespace sentrel {

namespace platform {
class Settings;
}

// Whether the settings choose the PDP by the rule base: "Server Mode" 1 with
// "Advanced Mode" on. The server configuration and the engine's selection both
// ask this.
bool ruleBaseInForce(const platform::Settings &settings);

// One run of resolveNacSRV.
struct DiscoveryOutcome {
    QString resolverConfiguration; // the file the domain and name servers came from
    QString domain;                // empty: no DNS domain known, no query made
    QString queryName;
    bool answered = false;                 // the query ended before the wait ran out
    std::optional<SRVResolverError> error; // how it ended, when in an error
    QVariantList records;                  // result records in the order received
    QString host;                          // the chosen record's target; empty when none
    int port = 0;                          // its port, 443 for 0
    bool superseded = false;               // the configuration changed before the answer: not used
};

// The last rule-base selection (getPdpFromRuleBase).
struct RuleBaseSelection {
    enum class Result {
        NotInForce, // "Server Mode" is not 1 or "Advanced Mode" is off
        Server,     // a server of the matched rule is to be tried
        NoRule,     // no IPv4 rule matched and the last rule is not a default rule
        ListEnded,  // the matched rule has no (further) server
    };
    Result result = Result::NotInForce;
    int ruleCount = 0;  // rules in the engine's copy of the rule base
    int ruleIndex = -1; // the matched rule, -1 for none
    QVariantMap rule;   // that rule record
    QStringList machineAddresses;
    uint32_t serverIndex = 0; // the server tried now (Result::Server)
};

} // namespace sentrel
