// Why an attempt failed, as the front end is told: the library's reason and the
// time of the next attempt.
#include "ccc/ccc.h"
#include "support/EngineIntegration.h"

using namespace sentrel;
using namespace enginetest;

namespace {

class EngineFailuresIntegrationTest : public EngineIntegration {};

// What a user is told about each kind of failure: the library's error and when
// the engine tries again.
TEST_F(EngineFailuresIntegrationTest, FailuresCarryTheLibrarysReasonAndTheNextAttempt) {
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

} // namespace

int main(int argc, char **argv) {
    return runEngineIntegrationSuite(argc, argv);
}
