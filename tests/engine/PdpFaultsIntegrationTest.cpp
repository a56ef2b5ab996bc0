// The agent against a policy server that fails in one way per row: on the wire
// (a stalled header, a reset body, garbage, a 2 GiB length, a refused or silent
// TCP port) or in who it is (another certificate, another name). Every row
// starts from a connection that worked once, so an approved fingerprint, a
// saved password and a settings file are on disk; each checks what the user is
// told, that none of those is lost or overwritten, and that the agent comes back
// by itself where the fault passes and waits before trying again where it stays.
#include <gtest/gtest.h>

#include "PdpSimProcess.h"
#include "TestSupport.h"
#include "ccc/ccc.h"
#include "engine/Engine.h"
#include "support/FaultSuite.h"

using namespace sentrel;
using enginetest::spin;
using enginetest::StoredState;
using enginetest::waitUntil;
using testsupport::countOf;
using testsupport::PdpSimProcess;

namespace {

enum class Peer {
    FaultySimulator, // the simulator that connected, now with the row's fault on its next hello
    ClosedPort,
    MutePort,
    OtherCertificate, // another simulator on the same port, with its own CA
    OtherName,        // the same, under another common name
};

struct PdpFault {
    const char *name;
    Peer peer;
    const char *fault; // for FaultySimulator: the simulator's wire fault
    int code;          // the library's error the user is told, 0: a certificate question instead
};

const PdpFault kFaults[] = {
    {"StallsMidHeader", Peer::FaultySimulator, "stall-header", CCC_E_REQUEST_CONTENT_LENGTH},
    {"ResetsMidBody", Peer::FaultySimulator, "reset-body", CCC_E_REQUEST_READ_BODY},
    {"SendsGarbage", Peer::FaultySimulator, "garbage", CCC_E_REQUEST_PARSE},
    {"AnnouncesTwoGiB", Peer::FaultySimulator, "huge-length", CCC_E_REQUEST_CONTENT_LENGTH},
    {"ClosesWithoutAReply", Peer::FaultySimulator, "close", CCC_E_REQUEST_CONTENT_LENGTH},
    {"RefusesTcp", Peer::ClosedPort, nullptr, CCC_E_NETWORK_CONNECT},
    {"AcceptsTcpButNeverSpeaksTls", Peer::MutePort, nullptr, CCC_E_SSL_CONNECT},
    {"ChangesItsCertificate", Peer::OtherCertificate, nullptr, 0},
    {"ChangesItsName", Peer::OtherName, nullptr, 0},
};

class PdpFaultsIntegrationTest : public ::testing::TestWithParam<PdpFault>, protected enginetest::FaultSuite {
protected:
    void SetUp() override {
        if (const std::string why = prepare(); !why.empty()) GTEST_SKIP() << why;
    }

    void TearDown() override { stopEngine(); }

    // The engine at the server's address, trusting nothing new, typing nothing.
    void startEngine(int port) {
        FaultSuite::startEngine(false);
        engine->setServerHost(QStringLiteral("127.0.0.1"), port);
    }
};

TEST_P(PdpFaultsIntegrationTest, TellsTheUserKeepsWhatIsStoredAndComesBackWhenItShould) {
    const PdpFault &row = GetParam();
    std::vector<std::string> faults;
    if (row.fault) faults = {"--fault", std::string("NACHello:2=") + row.fault};
    auto sim = startSim(faults, state.file("pdp"));
    const int simPort = sim->port();

    // One good connection leaves the approval, the saved password and the
    // default user name behind.
    ASSERT_TRUE(connectOnce(
        [&](enginetest::TestEngine &e) { e.setServerHost(QStringLiteral("127.0.0.1"), simPort); }));
    const StoredState before = StoredState::now();
    ASSERT_NE(before.database.find(sim->fingerprint()), std::string::npos);
    ASSERT_EQ(before.password, enginetest::kFaultPassword);
    ASSERT_FALSE(before.settings.empty());

    // Takes connections into its backlog and never says a word.
    testsupport::LoopbackListener mute(16);
    int port = simPort;
    std::unique_ptr<PdpSimProcess> other;
    if (row.peer == Peer::ClosedPort) port = testsupport::freeLoopbackPort();
    if (row.peer == Peer::MutePort) port = mute.port();
    if (row.peer == Peer::OtherCertificate || row.peer == Peer::OtherName) {
        sim.reset();
        std::vector<std::string> args;
        if (row.peer == Peer::OtherName) args = {"--cn", "other-name.sentrel.test"};
        other = startSim(args, state.file("other-pdp"), simPort);
    }

    startEngine(port);
    engine->run();
    if (row.code == 0) {
        // The user is asked, told the certificate changed; left unanswered,
        // nothing goes to the new server and the old approval stays.
        ASSERT_TRUE(waitUntil([&] { return delegate.fingerprintRequests() == 1; }));
        EXPECT_TRUE(delegate.events().back().changed);
        spin(1500);
        EXPECT_TRUE(other->requestTypes().empty());
        engine->verifyResponse(0, delegate.events().back().fingerprint, delegate.events().back().cn);
        ASSERT_TRUE(waitUntil([&] { return !delegate.failures().empty(); }));
        EXPECT_EQ(delegate.failures().back().kind, ConnectionFailure::Kind::CertificateRejected);
        EXPECT_EQ(delegate.count(kQVStateConnected), 0u);
    } else {
        ASSERT_TRUE(waitUntil([&] { return !delegate.failures().empty(); }, 30000));
        const ConnectionFailure failure = delegate.failures().front();
        EXPECT_EQ(failure.kind, ConnectionFailure::Kind::Connection);
        EXPECT_EQ(failure.code, row.code) << failure.message.toStdString();
        EXPECT_FALSE(failure.message.isEmpty());
        // It waits before the next attempt rather than hammering the server.
        EXPECT_GT(failure.nextAttemptSeconds, 0);
        if (row.peer == Peer::FaultySimulator) {
            // The fault hit one hello: the reconnect gets through on what is stored.
            ASSERT_TRUE(waitUntil([&] { return delegate.count(kQVStateConnected) >= 1; }, 30000));
            EXPECT_GE(countOf(sim->requestTypes(), "NACHello"), 3u);
            EXPECT_EQ(delegate.count(kQVStateNeedCredentials), 0u);
        } else {
            EXPECT_EQ(delegate.count(kQVStateConnected), 0u);
        }
    }
    stopEngine();
    EXPECT_EQ(StoredState::now(), before) << "a failing server changed what the user had stored";
}

INSTANTIATE_TEST_SUITE_P(Faults, PdpFaultsIntegrationTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<PdpFault> &info) { return info.param.name; });

} // namespace

int main(int argc, char **argv) {
    return enginetest::runFaultSuite(argc, argv);
}
