// What the agent is doing, kept from the engine's reports for whoever asks
// (the session bus, the front ends): its state, server, user, the last failure
// and since when it is connected. Also the rule that a failure is told once:
// the engine reports one for every failed attempt, and a user needs to hear of
// it again only when something about it changed or the agent connected in
// between. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

#include "agent/FailureText.h"
#include "engine/ConnectionFailure.h"

namespace sentrel {

class Engine;
class ServerConfiguration;

namespace agent {

class AgentStatus : public QObject {
    Q_OBJECT

public:
    // How the front end lets its user have a rejected certificate asked about
    // again, as things stand when a failure is told.
    using HintsSource = std::function<AskAgainHints()>;

    // Watches engine's reports from now on; engine outlives this object.
    AgentStatus(Engine &engine, HintsSource hints, QObject *parent = nullptr);

    // The stable lower-case name of a state number: "disconnected",
    // "connecting", "connected", ...; "none" for numbers the engine never reports.
    static QString stateName(int state);

    int state() const { return state_; }
    // "host:port" of the server in use, empty when there is none.
    QString server() const { return server_; }
    // The user of the session, empty while not connected.
    QString user() const { return user_; }
    int lastErrorCode() const { return lastErrorCode_; }
    // The text of the last failure as the front ends say it, without its line
    // end; empty once the agent connected.
    QString lastErrorText() const { return lastErrorText_; }
    // Seconds since the epoch when the current session was established; 0
    // while not connected.
    qint64 connectedSince() const { return connectedSince_; }

    // Whatever fails next is news, even if it failed the same way before (the
    // user answered a question about it, or asked to be asked again).
    void forgetToldFailure() { toldFailure_.clear(); }
    // The user disconnected: the last failure, and the next attempt it
    // announced, are over.
    void clearLastError();

    // From now on, no server to try (no address set, discovery or the rule
    // base found none) counts as a failure like the engine's, told once for
    // each reason and kept as the last error until a server is found.
    // configuration may go before this object does.
    void followServerConfiguration(const ServerConfiguration &configuration);

signals:
    // Names of the properties that changed: "State", "Server", "User",
    // "LastError", "ConnectedSince".
    void changed(const QStringList &properties);
    // A failure the front ends have not told yet; text ends in a newline.
    // needsUser: the user must act before an attempt can succeed.
    void failureToTell(const sentrel::ConnectionFailure &failure, const QString &text, bool needsUser);

private:
    void stateReported(int state);
    void failureReported(const ConnectionFailure &failure);
    // Tells why there is no server, or ends that news once there is one.
    void checkServer();
    QString currentServer() const;
    // Takes the engine's server as it is now; whether it changed.
    bool followServer();

    Engine &engine_;
    HintsSource hints_;
    int state_;
    QString server_;
    QString user_;
    int lastErrorCode_ = 0;
    QString lastErrorText_;
    qint64 connectedSince_ = 0;
    QString toldFailure_;
    QPointer<const ServerConfiguration> configuration_;
    // The last error is that there was no server.
    bool lastErrorIsNoServer_ = false;
};

} // namespace agent
} // namespace sentrel
