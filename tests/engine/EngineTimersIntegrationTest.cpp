// The engine's timers against the simulator: re-authentication keeps one timer of
// each kind.
#include "support/EngineIntegration.h"

using namespace sentrel;
using namespace enginetest;

namespace {

class EngineTimersIntegrationTest : public EngineIntegration {};

TEST_F(EngineTimersIntegrationTest, ReauthenticationKeepsExactlyOneTimerOfEachKind) {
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

} // namespace

int main(int argc, char **argv) {
    return runEngineIntegrationSuite(argc, argv);
}
