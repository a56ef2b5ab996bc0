// The server-configuration step every front end runs: it reads "Server Mode",
// "Server Address", "Server Port" and "Advanced Mode" from the settings and
// points the engine at its PDP, by fixed address, by DNS SRV discovery or by the
// rule base. The tray agent and the terminal front end use it unchanged.
//
// Main thread only. Use at launch, after creating the engine and setting its
// delegate and before engine.initialize(true):
//
//     ServerConfiguration configuration(engine, settings);
//     configuration.applyPreferences(std::nullopt);   // launch: no notification
//
// and when saved preferences arrive ("PreferencesUpdated" with its boolean):
//
//     configuration.applyPreferences(changed);        // stops, reapplies, reconnects
//
// Discovery runs without holding the main thread: its answer arrives later and
// counts only for the configuration it was asked for. While discovery has found
// no server, it asks DNS again every retryInterval() seconds until a server is
// found or the configuration is applied again.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>

#include "engine/ServerSelection.h"

class QTimer;

namespace sentrel {

class Engine;

namespace platform {
class Settings;
}

class ServerConfiguration : public QObject {
    Q_OBJECT

public:
    // Where the configuration says the PDP comes from.
    enum class Source {
        None,         // not applied yet
        FixedAddress, // "Server Mode" 1: "Server Address" and "Server Port"
        Discovery,    // "Server Mode" 0: DNS SRV discovery
        RuleBase,     // "Server Mode" 1 with "Advanced Mode": the rule base, at every connection
        UnknownMode,  // any other "Server Mode": the engine is left as it was
    };

    // Neither the engine nor the settings are owned; both must outlive this.
    ServerConfiguration(Engine &engine, platform::Settings &settings, QObject *parent = nullptr);
    ~ServerConfiguration() override;

    // applyPreferences: serverConfigurationChanged is the object of the
    // "PreferencesUpdated" notification, or nullopt when there is none (launch).
    // true: stop the engine, drop its rule-base copy, apply the configuration and
    // reconnect. false: nothing. nullopt: apply without stopping or reconnecting.
    void applyPreferences(std::optional<bool> serverConfigurationChanged);

    // handleServerConfiguration: points the engine as the settings say.
    void handleServerConfiguration();

    Source source() const { return source_; }
    int serverMode() const { return serverMode_; }
    // The last discovery that answered (Source::Discovery).
    const DiscoveryOutcome &discovery() const { return discovery_; }
    // Whether a discovery's answer is awaited.
    bool isDiscovering() const { return discovering_; }

    // Why the engine has no server now, in plain words for the user, naming the
    // mode, the domain or rule and what was tried. Empty while it has one, and
    // while discovery is still asking.
    QString missingServerText() const;

    // Seconds between discovery attempts while none found a server.
    double retryInterval() const { return retryInterval_; }
    void setRetryInterval(double seconds) { retryInterval_ = seconds; }

signals:
    // handleServerConfiguration pointed the engine as the settings say (a
    // discovery it started answers later).
    void applied();
    // A discovery answered; discovery() holds its outcome.
    void discoveryFinished();
    // The same for a discovery retry.
    void discoveryRetried();

private:
    void discover(bool retry);
    void discovered(const DiscoveryOutcome &outcome, bool retry);
    void retryDiscovery();

    Engine &engine_;
    platform::Settings &settings_;
    Source source_ = Source::None;
    int serverMode_ = 0;
    // A "Server Port" out of range, refused (Source::FixedAddress).
    std::optional<long long> refusedPort_;
    DiscoveryOutcome discovery_;
    bool discovering_ = false;
    // Moves on at every application of the configuration: an answer to an
    // earlier one is dropped.
    uint64_t applications_ = 0;
    QTimer *retryTimer_;
    double retryInterval_;
};

} // namespace sentrel
