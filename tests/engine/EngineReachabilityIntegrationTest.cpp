// Reachability against the kernel's routes in a private network namespace: losing
// the route to the PDP disconnects, regaining it reconnects, and the route
// watched is that of the server in force.
#include "support/EngineIntegration.h"

using namespace sentrel;
using namespace enginetest;

namespace {

class EngineReachabilityIntegrationTest : public EngineIntegration {
protected:
    static void runIp(const std::string &args) {
        std::string out;
        ASSERT_EQ(testsupport::runCommand("ip " + args, &out), 0) << "ip " << args << ": " << out;
    }

    // Outside a network namespace the test runs itself again in one of its
    // own and this returns false (the work was done, or skipped, there).
    // Inside, the addresses are put on a veth interface, so that removing one
    // removes the route to it.
    bool onVethInNetworkNamespace(const std::vector<std::string> &addresses) {
        if (!testsupport::inPrivateNetworkNamespace()) {
            std::string output;
            const int rc = testsupport::rerunCurrentTestInNetworkNamespace(&output);
            if (rc < 0)
                [&] { GTEST_SKIP() << "needs a network namespace: " << output; }();
            else
                EXPECT_EQ(rc, 0) << output;
            return false;
        }
        runIp("link set lo up");
        runIp("link add v0 type veth peer name v1");
        for (const std::string &address : addresses)
            runIp("addr add " + address + " dev v0");
        runIp("link set v1 up");
        runIp("link set v0 up");
        return !::testing::Test::HasFatalFailure();
    }
};

// The PDP's address lives on a veth interface of a private network namespace,
// so that taking the address away removes the route to it.
TEST_F(EngineReachabilityIntegrationTest, LosingAndRegainingTheRouteDisconnectsAndReconnects) {
    if (!onVethInNetworkNamespace({"10.1.0.1/24"})) return;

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

    ASSERT_NO_FATAL_FAILURE(runIp("addr del 10.1.0.1/24 dev v0"));
    ASSERT_TRUE(waitForState(kQVStateDisconnected));
    const size_t connectedBefore = delegate.count(kQVStateConnected);

    ASSERT_NO_FATAL_FAILURE(runIp("addr add 10.1.0.1/24 dev v0"));
    ASSERT_TRUE(waitForState(kQVStateConnected, connectedBefore + 1));
    EXPECT_GE(countOf(sim->requestTypes(), kHello), 2u);
}

// The server is not known when monitoring is asked for (discovery still
// asking at the start); the one set later is watched, and moving to another
// server (discovery again, the rule base's next one) moves the monitor along.
TEST_F(EngineReachabilityIntegrationTest, TheServerInForceIsTheOneWhoseRouteIsWatched) {
    if (!onVethInNetworkNamespace({"10.1.0.1/24", "10.2.0.1/24"})) return;

    auto sim = startSim({"--listen", "0.0.0.0"});
    ASSERT_TRUE(sim->started());
    delegate.clear();
    engine = std::make_unique<TestEngine>();
    engine->setDelegate(&delegate);
    answer(Answers());
    EXPECT_FALSE(engine->initialize(true)) << "no server yet";
    engine->setServerHost(QStringLiteral("10.1.0.1"), sim->port());
    engine->run();
    ASSERT_TRUE(waitForState(kQVStateConnected));

    ASSERT_NO_FATAL_FAILURE(runIp("addr del 10.1.0.1/24 dev v0"));
    ASSERT_TRUE(waitForState(kQVStateDisconnected, 1, 10000)) << "the route to 10.1.0.1 was not watched";
    ASSERT_NO_FATAL_FAILURE(runIp("addr add 10.1.0.1/24 dev v0"));
    ASSERT_TRUE(waitForState(kQVStateConnected, 2));

    // Another server now: its route is the one watched.
    engine->stop();
    ASSERT_TRUE(waitForState(kQVStateDisconnected, 2));
    engine->setServerHost(QStringLiteral("10.2.0.1"), sim->port());
    engine->run();
    ASSERT_TRUE(waitForState(kQVStateConnected, 3));
    spin(500);
    const size_t disconnects = delegate.count(kQVStateDisconnected);
    ASSERT_NO_FATAL_FAILURE(runIp("addr del 10.2.0.1/24 dev v0"));
    ASSERT_TRUE(waitForState(kQVStateDisconnected, disconnects + 1, 10000))
        << "the route to 10.2.0.1 was not watched";
}

} // namespace

int main(int argc, char **argv) {
    return runEngineIntegrationSuite(argc, argv);
}
