/*
 * Keeps the agent's visible status from the engine's signals. Each handler compares the new value
 * with the cached one and emits changed() with just the property names that moved. Failures,
 * whether from the engine or built by checkServer() for a missing server, go through
 * failureReported(). It always refreshes LastError but emits failureToTell only when the failure's
 * key differs from the last one told. Connecting clears that key through clearLastError(), so the
 * same failure is told again after a session. Missing servers are checked only after
 * followServerConfiguration() was called.
 */
#include "agent/AgentStatus.h"

#include <QDateTime>

#include "engine/Engine.h"
#include "engine/EngineConstants.h"
#include "engine/ServerConfiguration.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"

namespace sentrel::agent {

namespace {

// What makes two failures the same news.
QString failureKey(const ConnectionFailure &f) {
    // nextAttemptSeconds and proxyPort are not part of the key, so a repeat that differs only in
    // its retry delay is not told again.
    return QStringLiteral("%1|%2:%3|%4|%5|%6|%7|%8|%9")
        .arg(int(f.kind))
        .arg(f.host)
        .arg(f.port)
        .arg(f.code)
        .arg(f.message, f.fingerprint, f.cn, f.proxy)
        .arg(f.proxyStatus);
}

} // namespace

AgentStatus::AgentStatus(Engine &engine, HintsSource hints, QObject *parent)
    : QObject(parent), engine_(engine), hints_(std::move(hints)), state_(kQVStateDisconnected),
      server_(currentServer()) {
    QObject::connect(&engine, &Engine::stateReported, this,
                     [this](int state, const QVariant &) { stateReported(state); });
    QObject::connect(&engine, &Engine::failureReported, this, &AgentStatus::failureReported);
}

QString AgentStatus::stateName(int state) {
    switch (state) {
    case kQVStateNeedCredentials:
        return QStringLiteral("need-credentials");
    case kQVStateAuthenticated:
        return QStringLiteral("authenticated");
    case kQVStateWrongCredentials:
        return QStringLiteral("wrong-credentials");
    case kQVStateConnecting:
        return QStringLiteral("connecting");
    case kQVStateConnected:
        return QStringLiteral("connected");
    case kQVStateDisconnected:
        return QStringLiteral("disconnected");
    default:
        return QStringLiteral("none");
    }
}

QString AgentStatus::currentServer() const {
    const QString host = engine_.host();
    if (host.isEmpty()) return QString();
    return host + QLatin1Char(':') + QString::number(engine_.port());
}

bool AgentStatus::followServer() {
    const QString server = currentServer();
    if (server == server_) return false;
    server_ = server;
    return true;
}

void AgentStatus::stateReported(int state) {
    // Numbers outside this range are dropped without touching any cached value.
    if (state < kQVStateNeedCredentials || state > kQVStateDisconnected) return;
    // A re-authentication of a live session reports "authenticated" and then
    // "connected" again; the session stood all along.
    if (state == kQVStateAuthenticated && state_ == kQVStateConnected) state = kQVStateConnected;
    QStringList properties;
    if (state != state_) {
        state_ = state;
        properties << QStringLiteral("State");
    }
    if (followServer()) properties << QStringLiteral("Server");
    const bool connected = state == kQVStateConnected;
    // A session keeps the time of its first connected report. If it connected at 1000 and
    // re-authenticated at 1500, the mapped connected report keeps 1000. Any other state sets it to
    // 0.
    const qint64 since = connected ? (connectedSince_ != 0 ? connectedSince_
                                                            : QDateTime::currentSecsSinceEpoch())
                                   : 0;
    if (since != connectedSince_) {
        connectedSince_ = since;
        properties << QStringLiteral("ConnectedSince");
    }
    const QString user = connected ? platform::Settings::standard().stringForKey(kDefaultUserName) : QString();
    if (user != user_) {
        user_ = user;
        properties << QStringLiteral("User");
    }
    if (!properties.isEmpty()) emit changed(properties);
    // Runs after changed() so connecting also forgets the told failure, even when no LastError was
    // set.
    if (connected) clearLastError();
    // An attempt without a server ends here; the rule base, for one, is
    // asked again at every attempt and may have found another reason.
    if (state == kQVStateDisconnected) checkServer();
}

void AgentStatus::clearLastError() {
    toldFailure_.clear();
    lastErrorIsNoServer_ = false;
    // The told key and the no-server flag are reset above even when there is nothing to announce.
    if (lastErrorCode_ == 0 && lastErrorText_.isEmpty()) return;
    lastErrorCode_ = 0;
    lastErrorText_.clear();
    emit changed({QStringLiteral("LastError")});
}

void AgentStatus::failureReported(const ConnectionFailure &failure) {
    // The hints are fetched at each failure because the front end's means of asking again may
    // change. Without a source, default hints offer none.
    const QString text = failureText(failure, hints_ ? hints_() : AskAgainHints());
    QStringList properties;
    const QString trimmed = text.trimmed();
    // Set before the comparison so that checkServer() knows whether the standing error is a
    // missing server.
    lastErrorIsNoServer_ = failure.kind == ConnectionFailure::Kind::NoServer;
    if (failure.code != lastErrorCode_ || trimmed != lastErrorText_) {
        lastErrorCode_ = failure.code;
        lastErrorText_ = trimmed;
        properties << QStringLiteral("LastError");
    }
    if (!properties.isEmpty()) emit changed(properties);
    const QString key = failureKey(failure);
    // LastError can change without a retelling: the text embeds the clock time of the next
    // attempt, but the key does not.
    if (key == toldFailure_) return;
    toldFailure_ = key;
    emit failureToTell(failure, text, failureNeedsUser(failure));
}

void AgentStatus::followServerConfiguration(const ServerConfiguration &configuration) {
    configuration_ = &configuration;
    // Each of these three signals may change what is missing, so each re-runs the check.
    QObject::connect(&configuration, &ServerConfiguration::applied, this, &AgentStatus::checkServer);
    QObject::connect(&configuration, &ServerConfiguration::discoveryFinished, this, &AgentStatus::checkServer);
    QObject::connect(&configuration, &ServerConfiguration::discoveryRetried, this, &AgentStatus::checkServer);
    checkServer();
}

void AgentStatus::checkServer() {
    // The QPointer turns null once the configuration is destroyed.
    if (!configuration_ || configuration_->source() == ServerConfiguration::Source::None) return;
    if (followServer()) emit changed({QStringLiteral("Server")});
    const QString missing = configuration_->missingServerText();
    if (missing.isEmpty()) {
        // Empty also while discovery asks: the reason stands until a server
        // is found, so that an answer saying the same is not news.
        if (lastErrorIsNoServer_ && !engine_.host().isEmpty()) clearLastError();
        return;
    }
    // The key then holds only the kind and this message, so the same reason repeated is told once.
    ConnectionFailure failure;
    failure.kind = ConnectionFailure::Kind::NoServer;
    failure.message = missing;
    failureReported(failure);
}

} // namespace sentrel::agent
