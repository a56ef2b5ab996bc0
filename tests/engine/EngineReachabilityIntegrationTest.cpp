// Reachability against the kernel's routes in a private network namespace: losing
// the route to the PDP disconnects, regaining it reconnects.
#include "support/EngineIntegration.h"

using namespace sentrel;
using namespace enginetest;

namespace {

class EngineReachabilityIntegrationTest : public EngineIntegration {};

// The PDP's address lives on a veth interface of a private network namespace,
// so that taking the address away removes the route to it.
TEST_F(EngineReachabilityIntegrationTest, LosingAndRegainingTheRouteDisconnectsAndReconnects) {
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
    return runEngineIntegrationSuite(argc, argv);
}
