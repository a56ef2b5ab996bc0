// Server trust against the simulator: first contact, a changed certificate or name, the
// user's rejection, and nothing sent to a server while its question is open.
#include "engine/DBManager.h"
#include "platform/OperationQueue.h"
#include "support/EngineIntegration.h"

using namespace sentrel;
using namespace enginetest;

namespace {

class EngineTrustIntegrationTest : public EngineIntegration {};

TEST_F(EngineTrustIntegrationTest, FirstContactAsksForTrustStoresTheApprovalAndConnects) {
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

TEST_F(EngineTrustIntegrationTest, ChangedCertificateAsksWithTheChangedFlag) {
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

TEST_F(EngineTrustIntegrationTest, UnansweredChangedCertificateKeepsEverythingAwayFromTheNewServer) {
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

TEST_F(EngineTrustIntegrationTest, UnansweredFirstContactSendsNothingUntilApproved) {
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

TEST_F(EngineTrustIntegrationTest, RejectionDuringAKeepAliveEndsInTheLogout) {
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

TEST_F(EngineTrustIntegrationTest, ApprovedHostPresentingANewNameCountsAsChanged) {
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

// A name approved at one host, presented with another key under a host name
// the agent never approved (as a forged DNS answer can arrange): a changed
// certificate, naming the approval it would replace, not a first contact.
TEST_F(EngineTrustIntegrationTest, KnownNameWithAnotherKeyAtASecondHostCountsAsChanged) {
    int port = 0;
    std::string approvedFingerprint;
    {
        auto first = startSim();
        port = first->port();
        approvedFingerprint = first->fingerprint();
        connectOnce(port, false);
    }
    auto second = startSim({}, state.file("other-pdp"), port);
    startEngine(port, Answers{-1, false});
    engine->setServerHost(QStringLiteral("localhost"), port);
    engine->run();
    ASSERT_TRUE(waitUntil([&] { return delegate.fingerprintRequests() == 1; }));
    const EngineEvent &event = delegate.events().back();
    EXPECT_EQ(event.cn.toStdString(), second->cn());
    EXPECT_TRUE(event.changed);
    const std::optional<TrustQuestion> question = engine->openTrustQuestion();
    ASSERT_TRUE(question.has_value());
    EXPECT_EQ(question->host, "localhost");
    EXPECT_EQ(question->replacedCn.toStdString(), second->cn());
    EXPECT_EQ(question->replacedFingerprint.toStdString(), approvedFingerprint);
    EXPECT_EQ(question->replacedHosts, QStringList{"127.0.0.1"});
    EXPECT_NE(replacedApprovalText(*question).indexOf("localhost"), -1);
    EXPECT_TRUE(second->requestTypes().empty());
    // Refusing it leaves the first host's approval as it was.
    engine->verifyResponse(0, event.fingerprint, event.cn);
    ASSERT_TRUE(waitForState(kQVStateDisconnected));
    EXPECT_EQ(engine->database().fingerprintForCN(event.cn).toStdString(), approvedFingerprint);
}

// An answer about a certificate the engine no longer asks about counts for
// nothing; the open question is put to the front end again.
TEST_F(EngineTrustIntegrationTest, AnAnswerAboutAnotherCertificateAsksTheOpenQuestionAgain) {
    auto sim = startSim();
    startEngine(sim->port(), Answers{-1, false});
    engine->run();
    ASSERT_TRUE(waitUntil([&] { return delegate.fingerprintRequests() == 1; }));
    const EngineEvent question = delegate.events().back();
    for (int response : {1, 0}) {
        engine->verifyResponse(response, QStringLiteral("ACE ACE ACE ACE ACE ACE ACE ACE ACE ACE ACE ACE"),
                               question.cn);
        ASSERT_TRUE(waitUntil([&] { return delegate.fingerprintRequests() == size_t(3 - response); }));
        EXPECT_EQ(delegate.events().back().fingerprint, question.fingerprint);
    }
    EXPECT_TRUE(engine->database().fingerprintForCN(question.cn).isEmpty());
    EXPECT_EQ(delegate.count(kQVStateDisconnected), 0u);
    engine->verifyResponse(1, question.fingerprint, question.cn);
    EXPECT_TRUE(sim->waitForRequests(kHello, 1));
}

TEST_F(EngineTrustIntegrationTest, RejectedCertificateIsNotAskedAboutAgainButAnotherOneIs) {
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
TEST_F(EngineTrustIntegrationTest, RejectedChangedCertificateGivesWayToTheApprovedOne) {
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

} // namespace

int main(int argc, char **argv) {
    return runEngineIntegrationSuite(argc, argv);
}
