/*
 * Reads the server settings, decides where the engine's server comes from (DNS SRV discovery, the
 * rule base, or a fixed address and port) and explains in a sentence why no server is known.
 * applyPreferences is the entry point: it synchronizes the settings and, depending on its
 * argument, stops and reconnects the engine around handleServerConfiguration. In discovery mode,
 * discover asks the engine to resolve, and discovered stores the outcome and restarts a
 * single-shot retry timer while the engine has no host. applications_ counts the applications, so
 * an answer that belongs to an earlier one is ignored.
 */
#include "engine/ServerConfiguration.h"

#include <QPointer>
#include <QStringList>
#include <QTimer>

#include "engine/Engine.h"
#include "engine/EngineConstants.h"
#include "log/DebuggingMessages.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"

namespace sentrel {

namespace {

QString seconds(double value) {
    // Three significant digits: 30.0 gives "30" and 2.5 gives "2.5".
    return QString::number(value, 'g', 3);
}

// modeIsSet: whether a settings file asks for discovery, rather than the
// registered default standing in for a missing "Server Mode".
QString discoveryProblem(const DiscoveryOutcome &d, bool modeIsSet) {
    const QString lead =
        modeIsSet ? QStringLiteral("DNS SRV discovery (\"Server Mode\" 0) found no server: ")
                  : QStringLiteral(
                        "DNS SRV discovery (the default, as no \"Server Mode\" is set) found no server: ");
    // The causes are tested in order: no domain, then a query error, then no answer, then no
    // record. An error with kSRVErrorNoSuchRecord, for example, ends in "failed: the name has no
    // SRV record."
    if (d.domain.isEmpty())
        return lead +
               QStringLiteral("this machine has no DNS domain (no \"search\" or \"domain\" line in %1).")
                   .arg(d.resolverConfiguration);
    const QString query = QStringLiteral("the query for %1 (domain %2)").arg(d.queryName, d.domain);
    if (d.error) return lead + QStringLiteral("%1 failed: %2.").arg(query, d.error->meaning());
    if (!d.answered && d.records.isEmpty())
        return lead + QStringLiteral("%1 got no answer within 2 seconds.").arg(query);
    if (d.records.isEmpty()) return lead + QStringLiteral("%1 got no usable SRV record.").arg(query);
    // This case is reached when records arrived and yet no server was taken from them.
    return lead + QStringLiteral("the SRV record of %1 says the service is not offered there (target \".\").")
                      .arg(query);
}

QString ruleName(int index, const QVariantMap &rule) {
    // Rule type 1 is the default rule. Rules are shown counting from 1, so index 0 reads "rule 1".
    if (rule.value(kRuleType).toInt() == 1)
        return QStringLiteral("rule %1 (the default rule)").arg(index + 1);
    return QStringLiteral("rule %1 (%2 mask %3)")
        .arg(index + 1)
        .arg(rule.value(kRuleSourceIp).toString(), rule.value(kRuleSourceNetMask).toString());
}

QString ruleBaseProblem(const RuleBaseSelection &s) {
    const QString lead =
        QStringLiteral("The rule base (\"Server Mode\" 1 with \"Advanced Mode\") gave no server: ");
    switch (s.result) {
    case RuleBaseSelection::Result::NoRule:
        if (s.ruleCount == 0) return lead + QStringLiteral("\"PDPConnectRuleBase\" holds no rules.");
        return lead +
               QStringLiteral("none of its %1 rules matches this machine's addresses (%2), and its last "
                              "rule is not a default rule.")
                   .arg(s.ruleCount)
                   .arg(s.machineAddresses.isEmpty() ? QStringLiteral("none found")
                                                     : s.machineAddresses.join(QStringLiteral(", ")));
    case RuleBaseSelection::Result::ListEnded: {
        QStringList servers;
        for (const QVariant &server : s.rule.value(kRulePdpList).toList()) {
            const QVariantMap record = server.toMap();
            servers.append(QStringLiteral("%1:%2")
                               .arg(record.value(kPdpAddress).toString())
                               .arg(record.value(kPdpPort).toInt() == 0 ? DEFAULT_PORT
                                                                        : record.value(kPdpPort).toInt()));
        }
        if (servers.isEmpty())
            return lead + QStringLiteral("%1 matches this machine but lists no servers.")
                              .arg(ruleName(s.ruleIndex, s.rule));
        return lead +
               QStringLiteral("%1 matches this machine; its servers %2 were tried in turn and none could "
                              "be used. The list starts over at the next attempt.")
                   .arg(ruleName(s.ruleIndex, s.rule), servers.join(QStringLiteral(", ")));
    }
    case RuleBaseSelection::Result::Server:
    // These results give no reason of their own and end in the general text below.
    case RuleBaseSelection::Result::NotInForce:
        break;
    }
    return lead + QStringLiteral("no server has been chosen yet.");
}

} // namespace

ServerConfiguration::ServerConfiguration(Engine &engine, platform::Settings &settings, QObject *parent)
    : QObject(parent), engine_(engine), settings_(settings), retryTimer_(new QTimer(this)),
      retryInterval_(kReconnectInterval) {
    retryTimer_->setSingleShot(true);
    QObject::connect(retryTimer_, &QTimer::timeout, this, &ServerConfiguration::retryDiscovery);
}

ServerConfiguration::~ServerConfiguration() = default;

void ServerConfiguration::applyPreferences(std::optional<bool> serverConfigurationChanged) {
    SENTREL_LOG("called");
    settings_.synchronize();
    SENTREL_LOG("user defauls synchronized");
    // nullopt re-applies the settings without touching the engine. false applies nothing. true
    // stops the engine, resets its rule base, re-applies the settings and reconnects.
    const bool changed = serverConfigurationChanged.value_or(false);
    SENTREL_LOG("server configuration changed: %d", changed ? 1 : 0);
    if (changed) {
        engine_.stop();
        engine_.resetPdpRuleBase();
    }
    if (changed || !serverConfigurationChanged) handleServerConfiguration();
    if (changed) engine_.reconnect();
    SENTREL_LOG("leaving");
}

void ServerConfiguration::handleServerConfiguration() {
    retryTimer_->stop();
    // Raising the count makes any discovery still outstanding stale (see discover). The timer is
    // stopped so that a retry left from an earlier application cannot fire.
    ++applications_;
    discovering_ = false;
    serverMode_ = settings_.integerForKey(kServerMode);
    SENTREL_LOG("server mode %d", serverMode_);
    switch (serverMode_) {
    case kServerModeDiscovery:
        source_ = Source::Discovery;
        // The host stays empty until discovery answers, which is what discovered and
        // retryDiscovery test for.
        engine_.setServerHost(QString(), 0);
        discover(false);
        break;
    case kServerModeManual:
        if (ruleBaseInForce(settings_)) {
            SENTREL_LOG("advanced mode enabled");
            source_ = Source::RuleBase;
            engine_.setServerHost(QString(), 0);
        } else {
            source_ = Source::FixedAddress;
            refusedPort_.reset();
            const long long port = settings_.objectForKey(kServerPort).toLongLong();
            if (!isStoredPort(port)) {
                // A hand-edited file: connecting would reach the port it wraps to.
                SENTREL_LOG("\"Server Port\" %lld is out of range (1 to %d); no server", port, MAX_PORT);
                // The refused value is kept so that missingServerText can name it.
                refusedPort_ = port;
                engine_.setServerHost(QString(), 0);
                break;
            }
            // The address is trimmed. If it is empty, the engine has no host, and
            // missingServerText reports the missing "Server Address".
            engine_.setServerHost(settings_.stringForKey(kServerAddress).trimmed(), int(port));
        }
        break;
    default:
        SENTREL_LOG("Unkown server option %d", serverMode_);
        source_ = Source::UnknownMode;
        break;
    }
    // Emitted after every application, including a refused port and an unknown mode.
    emit applied();
}

void ServerConfiguration::discover(bool retry) {
    discovering_ = true;
    // The callback may come after this object is destroyed or after a newer application; the
    // QPointer and the stored count drop it in either case.
    QPointer<ServerConfiguration> self(this);
    const uint64_t application = applications_;
    engine_.resolveNacSRV([self, application, retry](const DiscoveryOutcome &outcome) {
        if (self && self->applications_ == application) self->discovered(outcome, retry);
    });
}

void ServerConfiguration::discovered(const DiscoveryOutcome &outcome, bool retry) {
    discovering_ = false;
    discovery_ = outcome;
    // Without a server the engine's reconnects would only fail: ask DNS again
    // until it names one (the network may not have been up yet).
    if (engine_.host().isEmpty() && retryInterval_ > 0) retryTimer_->start(int(retryInterval_ * 1000));
    emit discoveryFinished();
    // discoveryRetried is emitted only for discoveries started by the retry timer.
    if (retry) emit discoveryRetried();
}

void ServerConfiguration::retryDiscovery() {
    // The timer may fire after the mode has changed or a host has been set; then nothing is asked.
    if (source_ != Source::Discovery || !engine_.host().isEmpty()) return;
    SENTREL_LOG("no server found yet - asking DNS again");
    discover(true);
}

QString ServerConfiguration::missingServerText() const {
    // No text while the engine has a host or a discovery is still outstanding.
    if (!engine_.host().isEmpty() || discovering_) return QString();
    switch (source_) {
    case Source::None:
        return QStringLiteral("The server configuration has not been applied yet.");
    case Source::FixedAddress:
        if (refusedPort_)
            return QStringLiteral("\"Server Port\" %1 in %2 is not a port: use a number from 1 to %3.")
                .arg(*refusedPort_)
                .arg(settings_.userFile())
                .arg(MAX_PORT);
        return QStringLiteral("No \"Server Address\" is set in %1 (\"Server Mode\" 1).")
            .arg(settings_.userFile());
    case Source::Discovery:
        // isSet tells a "Server Mode" written in the file from the registered default, which
        // changes the opening words.
        return discoveryProblem(discovery_, settings_.isSet(kServerMode)) +
               QStringLiteral(" Asking again every %1 seconds.").arg(seconds(retryInterval_));
    case Source::RuleBase:
        return ruleBaseProblem(engine_.lastRuleBaseSelection()) +
               QStringLiteral(" Trying again every %1 seconds.").arg(seconds(kReconnectInterval));
    case Source::UnknownMode:
        break;
    }
    // Reached only for Source::UnknownMode, which breaks out of the switch.
    return QStringLiteral("Unknown \"Server Mode\" %1 in %2: use 0 (DNS SRV discovery) or 1 (\"Server "
                          "Address\", or the rule base with \"Advanced Mode\").")
        .arg(serverMode_)
        .arg(settings_.userFile());
}

} // namespace sentrel
