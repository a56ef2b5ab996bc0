// Rule-base server selection: which rule of the administrator's rule base
// matches this machine's IPv4 addresses, which server of its list is tried now,
// and starting the list over once every server has failed.
#include <QJsonDocument>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "engine/Engine.h"
#include "engine/NetworkUtil.h"
#include "log/DebuggingMessages.h"
#include "platform/HostAddresses.h"
#include "platform/Settings.h"

namespace sentrel {

namespace {

// Values of a rule's kRuleType. Only IPv4 rules are matched against the machine's addresses, and a
// default rule counts only as the last entry of the rule base.
constexpr int kRuleTypeIpv4 = 0;
constexpr int kRuleTypeDefault = 1;

// The printed form of a settings value for the log: JSON, so that nothing in a
// rule can start a line of its own.
QByteArray printed(const QVariant &value) {
    // Compact JSON keeps the whole value on one log line, with strings quoted and escaped.
    return QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact);
}

} // namespace

// Emptying the cache makes the next selection read the rule base from settings again. A
// currPdpRule_ of -1 makes any later match count as a new rule, so its server list starts at index
// 0.
void Engine::resetPdpRuleBase() {
    SENTREL_LOG("Reset PDP advanced configuration");
    std::lock_guard lock(ruleBaseMutex_);
    pdpRuleBase_.clear();
    haveRuleBase_ = false;
    currPdpRule_ = -1;
    pdpServerIdx_ = 0;
    lastSelection_ = RuleBaseSelection();
}

// The rule base applies only when the server mode is manual and advanced mode is set; otherwise
// getPdpFromRuleBase changes nothing.
bool ruleBaseInForce(const platform::Settings &settings) {
    return settings.integerForKey(kServerMode) == kServerModeManual && settings.boolForKey(kAdvancedMode);
}

void Engine::getPdpFromRuleBase() {
    platform::Settings &settings = platform::Settings::standard();
    if (!ruleBaseInForce(settings)) return;

    // Held for the whole selection: the reachability callback on the main thread
    // and a queued verify may select at the same time.
    std::lock_guard lock(ruleBaseMutex_);
    // The rule base is read once and cached. Edits to the settings are not seen until
    // resetPdpRuleBase clears haveRuleBase_.
    if (!haveRuleBase_) {
        pdpRuleBase_ = settings.arrayForKey(kPDPRuleBase);
        haveRuleBase_ = true;
        SENTREL_LOG("%s: %s", qUtf8Printable(kPDPRuleBase), printed(pdpRuleBase_).constData());
    }
    RuleBaseSelection selection;
    selection.ruleCount = int(pdpRuleBase_.size());
    selection.machineAddresses = platform::hostAddresses();
    const int matched = matchRule(pdpRuleBase_, selection.machineAddresses);

    // The same rule keeps pdpServerIdx_, so the list goes on from where it stands. For example,
    // current rule 2 and match 2 keep the index, while match 3 sets it to 0. No match (-1) always
    // lands in the else branch.
    if (currPdpRule_ >= 0 && matched == currPdpRule_) {
        SENTREL_LOG("the new matched PDP rule is the same as the current one -> nothing to do...");
    } else {
        SENTREL_LOG("new matched PDP rule != currPdpRule -> about to set currPdpRule and reset pdpServerIdx");
        currPdpRule_ = matched;
        pdpServerIdx_ = 0;
    }
    selection.ruleIndex = currPdpRule_;
    if (currPdpRule_ < 0) {
        SENTREL_LOG("failed to retrieve pdp");
        selection.result = RuleBaseSelection::Result::NoRule;
        lastSelection_ = selection;
        // With no matching rule, the server host is cleared (empty, port 0) and the result is
        // recorded as NoRule.
        setServerHost(QString(), 0);
        return;
    }

    selection.rule = pdpRuleBase_.at(currPdpRule_).toMap();
    const QVariantList servers = selection.rule.value(kRulePdpList).toList();
    // A server record without an address or with a port out of range (a
    // hand-edited settings file) cannot be tried; passing over it keeps the
    // servers after it reachable.
    while (pdpServerIdx_ < uint32_t(servers.size())) {
        const QVariantMap server = servers.at(pdpServerIdx_).toMap();
        const long long port = server.value(kPdpPort).toLongLong();
        if (server.value(kPdpAddress).toString().trimmed().isEmpty()) {
            SENTREL_LOG("server %u has no address - skipped", pdpServerIdx_);
        } else if (!isStoredPort(port)) {
            SENTREL_LOG("server %u has the port %lld, out of range (1 to %d) - skipped", pdpServerIdx_, port,
                        MAX_PORT);
        } else {
            break;
        }
        ++pdpServerIdx_;
    }
    // An index still inside the list means the loop stopped on a usable server rather than running
    // off the end.
    if (pdpServerIdx_ < uint32_t(servers.size())) {
        const QVariantMap server = servers.at(pdpServerIdx_).toMap();
        const QString address = server.value(kPdpAddress).toString().trimmed();
        const int port = server.value(kPdpPort).toInt();
        SENTREL_LOG("Selected server: %u %s:%d p%d", pdpServerIdx_, qUtf8Printable(address), port,
                    server.value(kPdpPriority).toInt());
        selection.result = RuleBaseSelection::Result::Server;
        selection.serverIndex = pdpServerIdx_;
        lastSelection_ = selection;
        setServerHost(address, port);
        return;
    }
    // Every server from the index onward was unusable, or the index was already past the end. This
    // call sets no server, and the reset index makes the next call start from the first server
    // again.
    SENTREL_LOG("Servers list ended - restarting");
    pdpServerIdx_ = 0;
    selection.result = RuleBaseSelection::Result::ListEnded;
    lastSelection_ = selection;
    setServerHost(QString(), 0);
}

// The rule base is copied under the lock, so matching and the address query run without holding
// it.
int Engine::matchPdpListToAddress() {
    QVariantList rules;
    {
        std::lock_guard lock(ruleBaseMutex_);
        rules = pdpRuleBase_;
    }
    return matchRule(rules, platform::hostAddresses());
}

// Rules are tried in order, and the first IPv4 rule whose address, compared under its mask, fits
// any machine address wins. Rules or addresses that fail to parse are skipped. Without machine
// addresses, only the default rule can be chosen.
int Engine::matchRule(const QVariantList &rules, const QStringList &machineAddresses) {
    SENTREL_LOG("Called");
    if (machineAddresses.isEmpty()) {
        SENTREL_LOG("failed to extract machine addresses");
    } else {
        SENTREL_LOG("machine addresses %s", printed(machineAddresses).constData());
        for (int index = 0; index < rules.size(); ++index) {
            const QVariantMap rule = rules.at(index).toMap();
            if (rule.value(kRuleType).toInt() != kRuleTypeIpv4) continue;
            const QString ruleAddressText = rule.value(kRuleSourceIp).toString();
            const QString maskText = rule.value(kRuleSourceNetMask).toString();
            Ipv4Address mask;
            Ipv4Address ruleAddress;
            if (!NetworkUtil::convertString(maskText, &mask)) continue;
            if (!NetworkUtil::convertString(ruleAddressText, &ruleAddress)) continue;
            SENTREL_LOG("Found IPv4 rule with address %s and mask %s", qUtf8Printable(ruleAddressText),
                        qUtf8Printable(maskText));
            for (const QString &machineAddress : machineAddresses) {
                SENTREL_LOG("checking machine address %s", qUtf8Printable(machineAddress));
                Ipv4Address address;
                if (!NetworkUtil::convertString(machineAddress, &address)) continue;
                if (NetworkUtil::compareIpv4Address(address, ruleAddress, mask)) {
                    SENTREL_LOG("Found address matching to the rule");
                    return index;
                }
            }
        }
    }
    SENTREL_LOG("No matching address found -> check if there is a default rule");
    // A default-type rule anywhere but the last position is never chosen.
    if (!rules.isEmpty() && rules.last().toMap().value(kRuleType).toInt() == kRuleTypeDefault) {
        SENTREL_LOG("Using default rule");
        return int(rules.size()) - 1;
    }
    SENTREL_LOG("No default rule configured");
    return -1;
}

// sin_family is set even when parsing fails; the port and other fields are left untouched. The
// result is false for empty text or text that inet_aton rejects.
bool Engine::addressFromString(const QString &text, sockaddr_in *address) {
    if (text.isEmpty()) return false;
    address->sin_family = AF_INET;
    const QByteArray bytes = text.toLatin1();
    return inet_aton(bytes.constData(), &address->sin_addr) != 0;
}

// A copy is taken under the lock, so the caller never reads a selection half-written by a
// concurrent getPdpFromRuleBase.
RuleBaseSelection Engine::lastRuleBaseSelection() const {
    std::lock_guard lock(ruleBaseMutex_);
    return lastSelection_;
}

} // namespace sentrel
