// The agent's status as the session bus and the front ends read it, kept from
// the engine's reports: states, the session's time and user, the last failure,
// and each failure told once until something about it changes.
#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "TestSupport.h"
#include "agent/AgentStatus.h"
#include "engine/Engine.h"
#include "engine/EngineConstants.h"
#include "engine/ServerConfiguration.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"

using namespace sentrel;
using sentrel::agent::AgentStatus;

namespace {

// Builds a failure for pdp.example.com:443 with a 30-second retry. Port 443 differs from the
// engine's 4443, so the tests can tell the failure text's address apart from the status's server.
ConnectionFailure failure(ConnectionFailure::Kind kind, int code, const QString &message = QString()) {
    ConnectionFailure f;
    f.kind = kind;
    f.host = QStringLiteral("pdp.example.com");
    f.port = 443;
    f.code = code;
    f.message = message;
    f.nextAttemptSeconds = 30;
    return f;
}

class AgentStatusTest : public ::testing::Test {
protected:
    // The engine is pointed at pdp.example.com:4443, which server() later reports as "host:port".
    // Each status here gets ask-again hints with menu set.
    AgentStatusTest() {
        engine.setServerHost(QStringLiteral("pdp.example.com"), 4443);
        status = std::make_unique<AgentStatus>(engine, [] {
            AskAgainHints hints;
            hints.menu = true;
            return hints;
        });
    }
    void report(int state) { emit engine.stateReported(state, QVariant()); }
    // Runs step and joins the property-name lists of every changed signal it caused, in emission
    // order. An empty list means nothing was announced.
    QStringList changesOf(const std::function<void()> &step) {
        QSignalSpy spy(status.get(), &AgentStatus::changed);
        step();
        QStringList all;
        for (const QList<QVariant> &call : spy)
            all += call.at(0).toStringList();
        return all;
    }

    Engine engine;
    std::unique_ptr<AgentStatus> status;
};

TEST_F(AgentStatusTest, AStateChangeIsAnnouncedOnceAndTheSessionKeepsItsTime) {
    // The default user name is set before the session connects, so User is filled on the Connected
    // report.
    platform::Settings::standard().setObject(QStringLiteral("alice"), kDefaultUserName);
    EXPECT_EQ(status->state(), kQVStateDisconnected);
    EXPECT_EQ(changesOf([&] { report(kQVStateConnecting); }), QStringList{QStringLiteral("State")});
    EXPECT_EQ(status->server(), QStringLiteral("pdp.example.com:4443"));
    EXPECT_TRUE(changesOf([&] { report(kQVStateConnecting); }).isEmpty());
    EXPECT_EQ(AgentStatus::stateName(status->state()), QStringLiteral("connecting"));

    report(kQVStateAuthenticated);
    // Authenticated comes first, so the Connected report on its own announces State,
    // ConnectedSince and User, in that order.
    EXPECT_EQ(changesOf([&] { report(kQVStateConnected); }),
              (QStringList{QStringLiteral("State"), QStringLiteral("ConnectedSince"), QStringLiteral("User")}));
    const qint64 since = status->connectedSince();
    EXPECT_GT(since, 0);
    EXPECT_EQ(status->user(), QStringLiteral("alice"));
    // A re-authentication of the live session is no change of state.
    EXPECT_TRUE(changesOf([&] {
                    report(kQVStateAuthenticated);
                    report(kQVStateConnected);
                }).isEmpty());
    // The second Connected report leaves the session's start time unchanged.
    EXPECT_EQ(status->connectedSince(), since);

    report(kQVStateDisconnected);
    EXPECT_EQ(status->connectedSince(), 0);
    EXPECT_TRUE(status->user().isEmpty());
    EXPECT_EQ(AgentStatus::stateName(status->state()), QStringLiteral("disconnected"));
    // Numbers the engine never reports change nothing.
    EXPECT_TRUE(changesOf([&] { report(42); }).isEmpty());
    EXPECT_EQ(AgentStatus::stateName(42), QStringLiteral("none"));
}

TEST_F(AgentStatusTest, AFailureIsToldOnceUntilItChangesOrTheAgentConnects) {
    // Each failureToTell call carries the text at index 1 and whether the user must act at index
    // 2.
    QSignalSpy told(status.get(), &AgentStatus::failureToTell);
    const ConnectionFailure refused =
        failure(ConnectionFailure::Kind::Connection, 204, QStringLiteral("Connection refused"));
    emit engine.failureReported(refused);
    // The identical second report is suppressed, which leaves one signal.
    emit engine.failureReported(refused);
    ASSERT_EQ(told.size(), 1);
    EXPECT_TRUE(told.at(0).at(1).toString().startsWith(
        QStringLiteral("Cannot connect to pdp.example.com:443: Connection refused (error 204).")));
    EXPECT_FALSE(told.at(0).at(2).toBool()) << "a refused connection needs nothing of the user";
    // The code is kept as the last error.
    EXPECT_EQ(status->lastErrorCode(), 204);
    EXPECT_FALSE(status->lastErrorText().endsWith(QLatin1Char('\n')));

    ConnectionFailure rejected = failure(ConnectionFailure::Kind::CertificateRejected, 0);
    rejected.cn = QStringLiteral("pdp.example.com");
    // A different kind of failure is a change, so it is told straight after the previous one.
    emit engine.failureReported(rejected);
    ASSERT_EQ(told.size(), 2);
    EXPECT_TRUE(told.at(1).at(2).toBool());
    EXPECT_TRUE(told.at(1).at(1).toString().contains(QStringLiteral("choose Connect in the status menu")));

    // After the user asked to be asked again, the same failure is news.
    status->forgetToldFailure();
    emit engine.failureReported(rejected);
    EXPECT_EQ(told.size(), 3);

    // Once connected the last error is gone, and the old failure is news again.
    const QStringList connected = changesOf([&] { report(kQVStateConnected); });
    // LastError is the last name announced when the agent connects.
    EXPECT_EQ(connected.last(), QStringLiteral("LastError"));
    EXPECT_EQ(status->lastErrorCode(), 0);
    EXPECT_TRUE(status->lastErrorText().isEmpty());
    emit engine.failureReported(rejected);
    EXPECT_EQ(told.size(), 4);
}

TEST_F(AgentStatusTest, NoServerIsALastErrorToldOnceUntilOneIsSet) {
    platform::Settings &settings = platform::Settings::standard();
    // Manual mode with no address set, so applying the preferences leaves the configuration
    // without a server.
    settings.setInteger(kServerModeManual, kServerMode);
    settings.removeObjectForKey(kServerAddress);
    ServerConfiguration configuration(engine, settings);
    configuration.applyPreferences(std::nullopt);
    QSignalSpy told(status.get(), &AgentStatus::failureToTell);
    // Following a configuration that already has no server tells that failure at once, with no
    // report from the engine.
    status->followServerConfiguration(configuration);
    ASSERT_EQ(told.size(), 1);
    EXPECT_TRUE(told.at(0).at(1).toString().startsWith(QStringLiteral("No server: No \"Server Address\" is set")))
        << told.at(0).at(1).toString().toStdString();
    EXPECT_TRUE(told.at(0).at(2).toBool()) << "somebody must name a server";
    EXPECT_TRUE(status->lastErrorText().startsWith(QStringLiteral("No server: ")));
    EXPECT_TRUE(status->server().isEmpty());
    // Every attempt without a server ends in a disconnect: no news.
    report(kQVStateConnecting);
    report(kQVStateDisconnected);
    // Applying the same empty configuration again is the same failure, so the told count stays at
    // 1.
    configuration.applyPreferences(std::nullopt);
    EXPECT_EQ(told.size(), 1);

    settings.setObject(QStringLiteral("pdp.example.com"), kServerAddress);
    settings.setInteger(4443, kServerPort);
    // Setting an address and port clears LastError and sets Server in one application. A cleared
    // error is never told, so the count stays at 1.
    const QStringList changes = changesOf([&] { configuration.applyPreferences(std::nullopt); });
    EXPECT_TRUE(changes.contains(QStringLiteral("LastError"))) << changes.join(',').toStdString();
    EXPECT_TRUE(changes.contains(QStringLiteral("Server")));
    EXPECT_TRUE(status->lastErrorText().isEmpty());
    EXPECT_EQ(status->server(), QStringLiteral("pdp.example.com:4443"));
    EXPECT_EQ(told.size(), 1);
}

// A Connection failure needs the user only with proxy status 403 or 407. A down proxy (status 0)
// or a tunnel that stood (200) does not.
TEST(FailureText, WhatTheUserMustActOn) {
    struct Row {
        ConnectionFailure::Kind kind;
        QString proxy;
        int proxyStatus;
        bool needsUser;
    };
    using Kind = ConnectionFailure::Kind;
    const Row rows[] = {
        {Kind::CertificateRejected, {}, 0, true},
        {Kind::Authentication, {}, 0, true},
        {Kind::Connection, {}, 0, false},
        {Kind::Connection, QStringLiteral("proxy"), 0, false},   // the proxy itself is down
        {Kind::Connection, QStringLiteral("proxy"), 200, false}, // the tunnel stood
        {Kind::Connection, QStringLiteral("proxy"), 403, true},
        {Kind::Connection, QStringLiteral("proxy"), 407, true},
        {Kind::ConnectionLost, {}, 0, false},
        {Kind::Unreachable, {}, 0, false},
        {Kind::NoServer, {}, 0, true},
        {Kind::SavedPasswordUnreadable, {}, 0, true},
    };
    for (const Row &row : rows) {
        // Every row uses code 306, so only the kind and the proxy fields vary.
        ConnectionFailure f = failure(row.kind, 306);
        f.proxy = row.proxy;
        f.proxyStatus = row.proxyStatus;
        EXPECT_EQ(failureNeedsUser(f), row.needsUser) << int(row.kind) << " " << row.proxyStatus;
    }
}

} // namespace

// The configuration, data, system configuration and home paths point into the temporary directory
// before any Qt object is built, so settings the tests write land there. dir lives until
// RUN_ALL_TESTS returns.
int main(int argc, char **argv) {
    testsupport::TempDir dir;
    for (const auto &[name, sub] : {std::pair{"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                                    {"XDG_CONFIG_DIRS", "system"}, {"HOME", "home"}})
        setenv(name, dir.file(sub).c_str(), 1);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
