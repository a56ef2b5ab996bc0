// The engine against real peers: the policy-server simulator over TLS, a private
// gnome-keyring on its own session bus, the settings and fingerprint database
// files, and (in a network namespace) the kernel's routes. Each test checks the
// state reports the front end saw and the requests the simulator recorded.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <cstdlib>
#include <filesystem>

#include "PdpSimProcess.h"
#include "TestSupport.h"
#include "ccc/ccc.h"
#include "engine/Engine.h"
#include "platform/OperationQueue.h"
#include "platform/Reachability.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"
#include "support/EngineTestEnvironment.h"
#include "support/RecordingDelegate.h"
#include "support/TestEngine.h"

using namespace sentrel;
using enginetest::EngineEvent;
using enginetest::RecordingDelegate;
using enginetest::spin;
using enginetest::TestEngine;
using enginetest::waitUntil;
using testsupport::countOf;
using testsupport::PdpSimProcess;
using testsupport::recordField;

namespace {

testsupport::PrivateSecretService *g_service = nullptr;

const std::string kHello = "NACHello";
const std::string kMethods = "NacGetSupportedAuthenticationMethods";
const std::string kAuth = "NACuserNpassAuth";
const std::string kConfig = "NACSessionConfig";
const std::string kKeepAlive = "NACKeepAlive";
const std::string kLogout = "NacLogOut";

const char *const kUser = "alice";
const char *const kPassword = "correct horse";

std::string keyringLookup(const std::string &user) {
    std::string out;
    if (testsupport::runCommand(
            "secret-tool lookup label NAC description UserPwd account '" + user + "' 2>/dev/null", &out) != 0)
        return {};
    return out;
}

void keyringStore(const std::string &user, const std::string &password) {
    ASSERT_EQ(testsupport::runCommand("printf '%s' '" + password +
                                      "' | secret-tool store --label=NAC label NAC description "
                                      "UserPwd account '" +
                                      user + "'"),
              0);
}

std::string databaseFile() {
    return enginetest::applicationSupportDirectory() + "/Database.plist";
}

// What the front end answers: trust (1), reject (0) or nothing (-1), and the
// credentials it types when asked.
struct Answers {
    int trust = 1;
    bool typeCredentials = true;
    std::string user = kUser;
    std::string password = kPassword;
    bool save = false;
    // Ask to save even when the report says the PDP does not allow it.
    bool insistOnSaving = false;
};

class EngineIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::haveProgram("secret-tool")) GTEST_SKIP() << "secret-tool is not installed";
        if (!testsupport::inPrivateNetworkNamespace() && (g_service == nullptr || !g_service->ok()))
            GTEST_SKIP() << "no private secret service: " << (g_service ? g_service->error() : "");
        platform::Settings &settings = platform::Settings::standard();
        settings.removeObjectForKey(kDefaultUserName);
        settings.synchronize();
        std::filesystem::remove(databaseFile());
        testsupport::runCommand("secret-tool clear label NAC description UserPwd 2>/dev/null");
    }

    void TearDown() override {
        engine.reset();
        QCoreApplication::processEvents();
    }

    std::unique_ptr<PdpSimProcess> startSim(std::vector<std::string> args = {},
                                            const std::string &stateDir = {}, int port = 0) {
        const std::string dir = stateDir.empty() ? state.file("pdp") : stateDir;
        args.push_back("--user");
        args.push_back(std::string(kUser) + ":" + kPassword);
        auto sim = std::make_unique<PdpSimProcess>(dir, args, port);
        EXPECT_TRUE(sim->started()) << sim->error();
        return sim;
    }

    void startEngine(int port, const Answers &answers = Answers()) {
        delegate.clear();
        engine = std::make_unique<TestEngine>();
        engine->setDelegate(&delegate);
        engine->setServerHost(QStringLiteral("127.0.0.1"), port);
        answer(answers);
    }

    void answer(const Answers &answers) {
        delegate.onEvent = [this, answers](const EngineEvent &event) {
            if (event.kind == EngineEvent::Fingerprint && answers.trust >= 0)
                engine->verifyResponse(answers.trust, event.fingerprint, event.cn);
            if (event.kind == EngineEvent::State && answers.typeCredentials &&
                (event.state == kQVStateNeedCredentials || event.state == kQVStateWrongCredentials))
                engine->useUsername(QString::fromStdString(answers.user),
                                    platform::SecretText(answers.password),
                                    answers.insistOnSaving || (answers.save && event.data.toBool()));
        };
    }

    // Waits with the event loop running, so that the engine's timers fire.
    static bool waitForRequests(const PdpSimProcess &sim, const std::string &type, size_t count) {
        return waitUntil([&] { return countOf(sim.requestTypes(), type) >= count; }, 30000);
    }

    bool waitForState(int state, size_t count = 1, int ms = 30000) {
        return waitUntil([&] { return delegate.count(state) >= count; }, ms);
    }

    // Connects from scratch (trusting the simulator, typing the credentials)
    // and disconnects again, leaving an approved fingerprint and, with save,
    // a saved password behind.
    void connectOnce(int port, bool save) {
        Answers answers;
        answers.save = save;
        startEngine(port, answers);
        engine->run();
        ASSERT_TRUE(waitForState(kQVStateConnected));
        engine->stop();
        ASSERT_TRUE(waitForState(kQVStateDisconnected));
        engine.reset();
    }

    // Everything that used to start a connection behind an open certificate
    // question: the route to the PDP coming back, the reconnect timer, a
    // reconnect, the keep-alive and re-authentication timers.
    void pokeWhileTheQuestionIsOpen() {
        engine->reachabilityChanged(platform::kReachabilityFlagsReachable);
        engine->setReconnectInterval(0.2);
        engine->scheduleReconnect();
        engine->reconnect();
        engine->addOperation("send_keepalive", [this] { engine->send_keepalive(); });
        engine->addOperation("reauthenticate", [this] { engine->reauthenticate(); });
        engine->addOperation("connect", [this] { engine->connect(); });
        spin(1500);
    }

    testsupport::TempDir state;
    RecordingDelegate delegate;
    std::unique_ptr<TestEngine> engine;
};

TEST_F(EngineIntegrationTest, FirstContactAsksForTrustStoresTheApprovalAndConnects) {
    auto sim = startSim();
    startEngine(sim->port());
    engine->run();
    ASSERT_TRUE(waitForState(kQVStateConnected));

    ASSERT_EQ(delegate.fingerprintRequests(), 1u);
    const EngineEvent &question = delegate.events()[1];
    ASSERT_EQ(question.kind, EngineEvent::Fingerprint);
    EXPECT_EQ(question.fingerprint.toStdString(), sim->fingerprint());
    EXPECT_EQ(question.cn.toStdString(), sim->cn());
    EXPECT_FALSE(question.changed);
    EXPECT_EQ(delegate.states(), (std::vector<int>{kQVStateConnecting, kQVStateNeedCredentials,
                                                   kQVStateAuthenticated, kQVStateConnected}));
    // The simulator allows saving the password.
    EXPECT_EQ(delegate.events()[2].data, QVariant(true));

    const std::string database = testsupport::readFile(databaseFile());
    EXPECT_NE(database.find("<string>" + sim->fingerprint() + "</string>"), std::string::npos);
    EXPECT_NE(database.find("<key>127.0.0.1</key>"), std::string::npos);
    EXPECT_NE(database.find("<string>" + sim->cn() + "</string>"), std::string::npos);

    EXPECT_EQ(sim->requestTypes(), (std::vector<std::string>{kHello, kMethods, kAuth, kConfig}));
    const auto lines = sim->recordLines();
    EXPECT_EQ(recordField(lines[2], "matched"), "true");
    // Without the save choice nothing reaches the keyring, but the user is remembered.
    EXPECT_EQ(keyringLookup(kUser), "");
    EXPECT_EQ(platform::Settings::standard().stringForKey(kDefaultUserName), QString(kUser));

    engine->stop();
    ASSERT_TRUE(waitForState(kQVStateDisconnected));
    ASSERT_TRUE(waitForRequests(*sim, kLogout, 1));
    EXPECT_EQ(sim->requestTypes().back(), kLogout);
    EXPECT_EQ(engine->liveTimers(), 0);
}

TEST_F(EngineIntegrationTest, SecondStartWithSavedCredentialsConnectsWithoutAsking) {
    auto sim = startSim();
    connectOnce(sim->port(), true);
    EXPECT_EQ(keyringLookup(kUser), kPassword);

    startEngine(sim->port(), Answers{-1, false});
    engine->run();
    ASSERT_TRUE(waitForState(kQVStateConnected));
    EXPECT_EQ(delegate.fingerprintRequests(), 0u);
    EXPECT_EQ(delegate.states(),
              (std::vector<int>{kQVStateConnecting, kQVStateAuthenticated, kQVStateConnected}));
}

TEST_F(EngineIntegrationTest, ChangedCertificateAsksWithTheChangedFlag) {
    int port = 0;
    {
        auto first = startSim();
        port = first->port();
        connectOnce(port, false);
    }
    auto second = startSim({}, state.file("other-pdp"), port);
    startEngine(port, Answers{-1, false});
    engine->run();
    ASSERT_TRUE(waitUntil([&] { return delegate.fingerprintRequests() == 1; }));
    const EngineEvent &question = delegate.events().back();
    EXPECT_TRUE(question.changed);
    EXPECT_EQ(question.fingerprint.toStdString(), second->fingerprint());
    // Nothing was sent to the server with the unapproved certificate.
    EXPECT_TRUE(second->requestTypes().empty());

    engine->verifyResponse(1, question.fingerprint, question.cn);
    ASSERT_TRUE(waitForState(kQVStateNeedCredentials));
    EXPECT_NE(testsupport::readFile(databaseFile()).find(second->fingerprint()), std::string::npos);
}

TEST_F(EngineIntegrationTest, UnansweredChangedCertificateKeepsEverythingAwayFromTheNewServer) {
    int port = 0;
    {
        auto first = startSim();
        port = first->port();
        connectOnce(port, true);
    }
    ASSERT_EQ(keyringLookup(kUser), kPassword);
    auto impostor = startSim({}, state.file("impostor"), port);
    startEngine(port, Answers{-1, false});
    engine->run();
    ASSERT_TRUE(waitUntil([&] { return delegate.fingerprintRequests() == 1; }));
    const EngineEvent question = delegate.events().back();
    ASSERT_TRUE(question.changed);
    EXPECT_TRUE(engine->isTrustQuestionOpen());

    pokeWhileTheQuestionIsOpen();
    EXPECT_TRUE(impostor->requestTypes().empty()) << "the saved password must not reach it";
    EXPECT_EQ(delegate.count(kQVStateAuthenticated), 0u);
    EXPECT_EQ(delegate.count(kQVStateConnected), 0u);

    // The rejection ends it: disconnected, and still nothing sent.
    engine->verifyResponse(0, question.fingerprint, question.cn);
    const size_t disconnects = delegate.count(kQVStateDisconnected);
    ASSERT_TRUE(waitForState(kQVStateDisconnected, disconnects + 1));
    spin(300);
    EXPECT_TRUE(impostor->requestTypes().empty());
    EXPECT_FALSE(engine->isTrustQuestionOpen());
    EXPECT_EQ(testsupport::readFile(databaseFile()).find(impostor->fingerprint()), std::string::npos);
}

TEST_F(EngineIntegrationTest, UnansweredFirstContactSendsNothingUntilApproved) {
    auto sim = startSim();
    startEngine(sim->port(), Answers{-1, false});
    engine->run();
    ASSERT_TRUE(waitUntil([&] { return delegate.fingerprintRequests() == 1; }));
    const EngineEvent question = delegate.events().back();
    EXPECT_FALSE(question.changed);

    pokeWhileTheQuestionIsOpen();
    EXPECT_TRUE(sim->requestTypes().empty());
    EXPECT_EQ(delegate.count(kQVStateNeedCredentials), 0u);

    // An answer about another certificate approves nothing.
    engine->verifyResponse(1, QStringLiteral("NOT THE SHOWN WORDS"), question.cn);
    spin(300);
    EXPECT_TRUE(sim->requestTypes().empty());
    EXPECT_TRUE(engine->isTrustQuestionOpen());

    engine->verifyResponse(1, question.fingerprint, question.cn);
    ASSERT_TRUE(waitForState(kQVStateNeedCredentials));
    EXPECT_EQ(sim->requestTypes(), (std::vector<std::string>{kHello, kMethods}));
}

TEST_F(EngineIntegrationTest, RejectionDuringAKeepAliveEndsInTheLogout) {
    auto sim = startSim(
        {"--keepalive-interval", "1", "--keepalive-duration", "0", "--fault", kKeepAlive + ":1=delay:1500"});
    connectOnce(sim->port(), true);
    startEngine(sim->port(), Answers{-1, false});
    engine->run();
    ASSERT_TRUE(waitForState(kQVStateConnected));
    // The first keep-alive's reply is held back; answer while it is on the way.
    spin(300);
    ASSERT_TRUE(waitUntil([&] { return engine->operationQueue().operationCount() > 0; }, 5000));
    const std::string fingerprint = sim->fingerprint();
    engine->verifyResponse(0, QString::fromStdString(fingerprint), QString::fromStdString(sim->cn()));

    ASSERT_TRUE(waitForState(kQVStateDisconnected));
    ASSERT_TRUE(waitForRequests(*sim, kLogout, 2));
    spin(500);
    EXPECT_EQ(delegate.fingerprintRequests(), 0u) << "the same question is not asked again";
    EXPECT_EQ(sim->requestTypes().back(), kLogout);
    EXPECT_FALSE(engine->hasSession());
}

TEST_F(EngineIntegrationTest, QuittingDuringAFailingConnectDoesNotLogInAgain) {
    // Held back longer than the agent waits for a reply header (four receive
    // time-outs of a second), so that the hello fails.
    auto sim = startSim({"--fault", kHello + ":2=delay:5000"});
    connectOnce(sim->port(), true);
    ASSERT_EQ(countOf(sim->requestTypes(), kHello), 1u);
    startEngine(sim->port(), Answers{-1, false});
    engine->setOperationTimeout(1);
    engine->run();
    // Quit while the hello waits for its reply.
    ASSERT_TRUE(waitUntil([&] {
        return countOf(sim->requestTypes(), kHello) >= 2 && engine->operationQueue().operationCount() > 0;
    }));
    spin(300);
    engine.reset();
    spin(3000);
    // The held-back hello may or may not be on record (the agent gave up on
    // it); after it nothing: no new hello, no authentication with the saved
    // password.
    const auto types = sim->requestTypes();
    EXPECT_EQ(countOf(types, kAuth), 1u) << "only the first run authenticated";
    EXPECT_EQ(countOf(types, kMethods), 1u);
    EXPECT_LE(countOf(types, kHello), 2u);
}

TEST_F(EngineIntegrationTest, AStopDuringAnExchangeEndsTheConnectionThere) {
    // The reply held back for a while, well inside the time-out, so that the
    // exchange succeeds after the user stopped (or quit) the agent. Nothing but
    // the logout may follow it.
    struct Row {
        const char *name;
        std::string heldRequest;
        bool quit;
        size_t methods, auths;
    };
    const Row rows[] = {
        {"stop during the hello", kHello, false, 0, 0},
        {"quit during the hello", kHello, true, 0, 0},
        {"stop during the authentication", kAuth, false, 1, 1},
        {"quit during the authentication", kAuth, true, 1, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto sim = startSim({"--fault", row.heldRequest + ":1=delay:1500"}, state.file(row.name));
        startEngine(sim->port());
        engine->run();
        ASSERT_TRUE(waitForRequests(*sim, row.heldRequest, 1));
        if (row.quit) {
            engine.reset();
        } else {
            engine->stop();
            ASSERT_TRUE(waitForState(kQVStateDisconnected));
        }
        spin(2500);
        const auto types = sim->requestTypes();
        EXPECT_EQ(countOf(types, kHello), 1u) << "no new attempt after the stop";
        EXPECT_EQ(countOf(types, kMethods), row.methods);
        EXPECT_EQ(countOf(types, kAuth), row.auths);
        EXPECT_EQ(countOf(types, kConfig), 0u);
        // The hello's reply opened a session; the logout ends it.
        EXPECT_EQ(types.back(), kLogout);
        EXPECT_EQ(countOf(types, kLogout), 1u);
        if (!row.quit) {
            EXPECT_EQ(delegate.count(kQVStateConnected), 0u);
            EXPECT_EQ(engine->secondsUntilReconnect(), -1);
        }
        engine.reset();
    }
}

TEST_F(EngineIntegrationTest, ApprovedHostPresentingANewNameCountsAsChanged) {
    int port = 0;
    {
        auto first = startSim();
        port = first->port();
        connectOnce(port, false);
    }
    // Another certificate under a name this agent never approved: no stored
    // fingerprint for the name, but the host had an approved one.
    auto second = startSim({"--cn", "other-name.sentrel.test"}, state.file("renamed-pdp"), port);
    startEngine(port, Answers{-1, false});
    engine->run();
    ASSERT_TRUE(waitUntil([&] { return delegate.fingerprintRequests() == 1; }));
    const EngineEvent &question = delegate.events().back();
    EXPECT_EQ(question.cn.toStdString(), "other-name.sentrel.test");
    EXPECT_TRUE(question.changed);
}

TEST_F(EngineIntegrationTest, PasswordIsNotSavedWhenThePdpForbidsIt) {
    auto sim = startSim({"--no-allow-save"});
    Answers answers;
    answers.insistOnSaving = true;
    startEngine(sim->port(), answers);
    engine->run();
    ASSERT_TRUE(waitForState(kQVStateConnected));
    EXPECT_EQ(delegate.events()[2].data, QVariant(false));
    EXPECT_EQ(keyringLookup(kUser), "");
}

TEST_F(EngineIntegrationTest, RejectedCertificateIsNotAskedAboutAgainButAnotherOneIs) {
    int port = 0;
    std::string rejectedFingerprint;
    {
        auto sim = startSim();
        port = sim->port();
        rejectedFingerprint = sim->fingerprint();
        startEngine(port, Answers{0, false});
        engine->setReconnectInterval(0.3);
        engine->run();
        ASSERT_TRUE(waitForState(kQVStateDisconnected));
        ASSERT_TRUE(waitUntil([&] { return !delegate.failures().empty(); }));
        const ConnectionFailure failure = delegate.failures().front();
        EXPECT_EQ(failure.kind, ConnectionFailure::Kind::CertificateRejected);
        EXPECT_EQ(failure.fingerprint.toStdString(), rejectedFingerprint);
        EXPECT_EQ(failure.host, QStringLiteral("127.0.0.1"));
        EXPECT_TRUE(engine->isCertificateRejected(QStringLiteral("127.0.0.1")));

        // The engine goes on checking every interval, without asking, without
        // an attempt the user would see, and without a word of the protocol.
        spin(2000);
        EXPECT_EQ(delegate.fingerprintRequests(), 1u);
        EXPECT_EQ(delegate.count(kQVStateConnecting), 1u);
        EXPECT_TRUE(sim->requestTypes().empty());
        EXPECT_FALSE(std::filesystem::exists(databaseFile()) &&
                     testsupport::readFile(databaseFile()).find(rejectedFingerprint) != std::string::npos);
    }

    // Another certificate on the same address is asked about (and rejected too).
    auto other = startSim({}, state.file("other-pdp"), port);
    ASSERT_TRUE(waitUntil([&] { return delegate.fingerprintRequests() == 2; }));
    QString asked;
    for (const EngineEvent &event : delegate.events())
        if (event.kind == EngineEvent::Fingerprint) asked = event.fingerprint;
    EXPECT_EQ(asked.toStdString(), other->fingerprint());
    EXPECT_EQ(delegate.count(kQVStateConnecting), 2u);
    spin(1000);
    EXPECT_EQ(delegate.fingerprintRequests(), 2u);

    // The user's connect (run) asks again; an approval connects.
    answer(Answers{});
    engine->run();
    EXPECT_FALSE(engine->isCertificateRejected(QStringLiteral("127.0.0.1")));
    ASSERT_TRUE(waitForState(kQVStateConnected));
    EXPECT_EQ(delegate.fingerprintRequests(), 3u);
}

// A host approved before presents another certificate, which the user
// rejects: nothing reaches it, whatever pokes the engine, and the approved
// certificate coming back is connected to without a question.
TEST_F(EngineIntegrationTest, RejectedChangedCertificateGivesWayToTheApprovedOne) {
    int port = 0;
    {
        auto first = startSim();
        port = first->port();
        connectOnce(port, true);
    }
    auto impostor = startSim({}, state.file("impostor"), port);
    startEngine(port, Answers{0, false});
    engine->setReconnectInterval(0.3);
    engine->run();
    ASSERT_TRUE(waitUntil([&] { return !delegate.failures().empty(); }));
    engine->reachabilityChanged(platform::kReachabilityFlagsReachable);
    spin(1500);
    EXPECT_EQ(delegate.fingerprintRequests(), 1u);
    for (const ConnectionFailure &failure : delegate.failures())
        EXPECT_EQ(failure.kind, ConnectionFailure::Kind::CertificateRejected) << failure.code;
    EXPECT_TRUE(impostor->requestTypes().empty()) << "the saved password must not reach it";

    impostor.reset();
    auto approved = startSim({}, state.file("pdp"), port);
    ASSERT_TRUE(waitForState(kQVStateConnected));
    EXPECT_EQ(delegate.fingerprintRequests(), 1u);
    EXPECT_FALSE(engine->isCertificateRejected(QStringLiteral("127.0.0.1")));
}

// What a user is told about each kind of failure: the library's error and when
// the engine tries again.
TEST_F(EngineIntegrationTest, FailuresCarryTheLibrarysReasonAndTheNextAttempt) {
    const int closedPort = testsupport::freeLoopbackPort();
    startEngine(closedPort, Answers{});
    engine->run();
    ASSERT_TRUE(waitUntil([&] { return !delegate.failures().empty(); }));
    ConnectionFailure failure = delegate.failures().back();
    EXPECT_EQ(failure.kind, ConnectionFailure::Kind::Connection);
    EXPECT_EQ(failure.code, CCC_E_NETWORK_CONNECT);
    EXPECT_TRUE(failure.message.startsWith(QStringLiteral("Failed to connect to the site")))
        << failure.message.toStdString();
    EXPECT_EQ(failure.port, closedPort);
    EXPECT_GT(failure.nextAttemptSeconds, 25);
    // A coarse timer may fire up to 5 % late.
    EXPECT_LE(failure.nextAttemptSeconds, 31.5);
    // One report for the one failed attempt.
    spin(300);
    EXPECT_EQ(delegate.failures().size(), 1u);
    engine.reset();

    // A server lost mid-session: reported at once, with the reconnection now.
    auto sim = startSim({"--keepalive-interval", "1", "--keepalive-duration", "0"});
    startEngine(sim->port(), Answers{});
    engine->run();
    ASSERT_TRUE(waitForState(kQVStateConnected));
    sim->stop();
    ASSERT_TRUE(waitUntil([&] { return delegate.failures().size() >= 2; }));
    failure = delegate.failures().front();
    EXPECT_EQ(failure.kind, ConnectionFailure::Kind::ConnectionLost);
    EXPECT_EQ(failure.nextAttemptSeconds, 0);
    failure = delegate.failures().back();
    EXPECT_EQ(failure.kind, ConnectionFailure::Kind::Connection);
    EXPECT_EQ(failure.code, CCC_E_NETWORK_CONNECT);
}

TEST_F(EngineIntegrationTest, WrongSavedPasswordIsDeletedAndTheUserAskedAgain) {
    auto sim = startSim();
    connectOnce(sim->port(), false);
    platform::Settings::standard().setObject(QString(kUser), kDefaultUserName);
    platform::Settings::standard().synchronize();
    ASSERT_NO_FATAL_FAILURE(keyringStore(kUser, "stale password"));
    ASSERT_EQ(keyringLookup(kUser), "stale password");

    startEngine(sim->port(), Answers{-1, false});
    engine->run();
    ASSERT_TRUE(waitForState(kQVStateWrongCredentials));
    const std::vector<int> expected{kQVStateConnecting, kQVStateWrongCredentials};
    ASSERT_EQ(delegate.states(), expected);
    // Saved credentials are tried with the save choice off.
    EXPECT_EQ(delegate.events()[1].data, QVariant(false));
    EXPECT_EQ(keyringLookup(kUser), "");
    const auto lines = sim->recordLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(recordField(lines.back(), "type"), kAuth);
    EXPECT_EQ(recordField(lines.back(), "matched"), "false");

    // The user types the right password into the dialog that report opened:
    // the same session goes on to connect, without a new hello.
    engine->useUsername(QString(kUser), platform::SecretText(kPassword), false);
    ASSERT_TRUE(waitForState(kQVStateConnected));
    EXPECT_EQ(delegate.count(kQVStateConnecting), 1u);
    std::string lastAuth;
    for (const auto &line : sim->recordLines())
        if (recordField(line, "type") == kAuth) lastAuth = line;
    EXPECT_EQ(recordField(lastAuth, "matched"), "true");
}

TEST_F(EngineIntegrationTest, ForgottenSessionDuringAuthenticationRetriesWithTheTypedCredentials) {
    auto sim = startSim({"--fault", kAuth + ":1=return:2"});
    startEngine(sim->port());
    engine->run();
    ASSERT_TRUE(waitForState(kQVStateConnected));
    EXPECT_EQ(delegate.count(kQVStateNeedCredentials), 1u);
    EXPECT_EQ(delegate.count(kQVStateDisconnected), 0u);
    EXPECT_EQ(sim->requestTypes(),
              (std::vector<std::string>{kHello, kMethods, kAuth, kHello, kMethods, kAuth, kConfig}));
}

TEST_F(EngineIntegrationTest, OtherAuthenticationFailureNotifiesStopsAndReconnectsLater) {
    auto sim = startSim({"--fault", kAuth + ":1=header:601"});
    startEngine(sim->port());
    engine->setReconnectInterval(1.0);
    engine->run();
    ASSERT_TRUE(waitForState(kQVStateDisconnected));
    bool notified = false;
    for (const EngineEvent &event : delegate.events())
        notified |= event.kind == EngineEvent::Notification &&
                    event.message == QStringLiteral("Authentication had failed");
    EXPECT_TRUE(notified);
    // The reconnect 1 s later connects with the same server (the fault hit once).
    ASSERT_TRUE(waitForState(kQVStateConnected, 1, 15000));
    EXPECT_GE(countOf(sim->requestTypes(), kLogout), 1u);
}

TEST_F(EngineIntegrationTest, KeepAliveAnswersDecideBetweenConfigurationSessionAndReconnect) {
    // Keep-alives every second: the 1st reports a changed configuration, the 2nd
    // an upgrade demand, the 3rd a changed client address.
    auto sim = startSim({"--keepalive-interval", "1", "--keepalive-duration", "0", "--fault",
                         kKeepAlive + ":1=return:201", "--fault", kKeepAlive + ":2=return:202", "--fault",
                         kKeepAlive + ":3=return:200"});
    startEngine(sim->port());
    engine->run();
    ASSERT_TRUE(waitForState(kQVStateConnected));

    ASSERT_TRUE(waitForRequests(*sim, kKeepAlive, 3));
    ASSERT_TRUE(waitForState(kQVStateConnected, 2));
    const auto types = sim->requestTypes();
    const auto lines = sim->recordLines();
    std::vector<size_t> keepalives;
    for (size_t i = 0; i < types.size(); ++i)
        if (types[i] == kKeepAlive) keepalives.push_back(i);
    ASSERT_GE(keepalives.size(), 3u);
    // CCC_E_NAC_CONFIG_CHANGED: the new configuration is fetched right after.
    EXPECT_EQ(types[keepalives[0] + 1], kConfig);
    // CCC_E_NAC_UPGRADE_REQUIRED: the session stays; the next keep-alive carries the same session id.
    EXPECT_FALSE(recordField(lines[keepalives[1]], "session_id").empty());
    EXPECT_EQ(recordField(lines[keepalives[1]], "session_id"),
              recordField(lines[keepalives[2]], "session_id"));
    EXPECT_EQ(delegate.count(kQVStateDisconnected), 1u);
    // CCC_E_NAC_IP_CHANGED: logout, then a new session from the hello on.
    ASSERT_GT(types.size(), keepalives[2] + 2);
    EXPECT_EQ(types[keepalives[2] + 1], kLogout);
    EXPECT_EQ(types[keepalives[2] + 2], kHello);
}

TEST_F(EngineIntegrationTest, ReauthenticationKeepsExactlyOneTimerOfEachKind) {
    auto sim = startSim({"--keepalive-interval", "1", "--keepalive-duration", "0", "--reauth-interval", "1",
                         "--reauth-duration", "0"});
    Answers answers;
    answers.save = true;
    startEngine(sim->port(), answers);
    engine->run();
    ASSERT_TRUE(waitForState(kQVStateConnected));
    // Each re-authentication ends in a fresh scheduling of both timers.
    ASSERT_TRUE(waitForRequests(*sim, kAuth, 4));
    ASSERT_TRUE(waitForState(kQVStateConnected, 4));
    spin(100);
    EXPECT_EQ(engine->liveTimers(), 2);
    EXPECT_EQ(delegate.count(kQVStateDisconnected), 0u);
    // Saved credentials answer the re-authentications without asking.
    EXPECT_EQ(delegate.count(kQVStateNeedCredentials), 1u);
}

// The PDP's address lives on a veth interface of a private network namespace,
// so that taking the address away removes the route to it.
TEST_F(EngineIntegrationTest, LosingAndRegainingTheRouteDisconnectsAndReconnects) {
    if (!testsupport::inPrivateNetworkNamespace()) {
        std::string output;
        const int rc = testsupport::rerunCurrentTestInNetworkNamespace(&output);
        if (rc < 0) GTEST_SKIP() << "needs a network namespace: " << output;
        EXPECT_EQ(rc, 0) << output;
        return;
    }
    auto ip = [](const std::string &args) {
        std::string out;
        ASSERT_EQ(testsupport::runCommand("ip " + args, &out), 0) << "ip " << args << ": " << out;
    };
    ASSERT_NO_FATAL_FAILURE(ip("link set lo up"));
    ASSERT_NO_FATAL_FAILURE(ip("link add v0 type veth peer name v1"));
    ASSERT_NO_FATAL_FAILURE(ip("addr add 10.1.0.1/24 dev v0"));
    ASSERT_NO_FATAL_FAILURE(ip("link set v1 up"));
    ASSERT_NO_FATAL_FAILURE(ip("link set v0 up"));

    auto sim = startSim({"--listen", "0.0.0.0"});
    ASSERT_TRUE(sim->started());
    delegate.clear();
    engine = std::make_unique<TestEngine>();
    engine->setDelegate(&delegate);
    engine->setServerHost(QStringLiteral("10.1.0.1"), sim->port());
    answer(Answers());
    ASSERT_TRUE(engine->initialize(true));
    engine->run();
    ASSERT_TRUE(waitForState(kQVStateConnected));

    ASSERT_NO_FATAL_FAILURE(ip("addr del 10.1.0.1/24 dev v0"));
    ASSERT_TRUE(waitForState(kQVStateDisconnected));
    const size_t connectedBefore = delegate.count(kQVStateConnected);

    ASSERT_NO_FATAL_FAILURE(ip("addr add 10.1.0.1/24 dev v0"));
    ASSERT_TRUE(waitForState(kQVStateConnected, connectedBefore + 1));
    EXPECT_GE(countOf(sim->requestTypes(), kHello), 2u);
}

} // namespace

int main(int argc, char **argv) {
    enginetest::usePrivateXdgDirectories();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no service; the test run inside a network
    // namespace needs no keyring.
    std::unique_ptr<testsupport::PrivateSecretService> service;
    if (!::testing::GTEST_FLAG(list_tests) && !testsupport::inPrivateNetworkNamespace()) {
        service = std::make_unique<testsupport::PrivateSecretService>();
        g_service = service.get();
    }
    return RUN_ALL_TESTS();
}
