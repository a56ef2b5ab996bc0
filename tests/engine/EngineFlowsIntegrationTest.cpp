// Session flows against the simulator: authentication outcomes, keep-alive
// answers, and stops during an exchange or a failing connect.
#include "ccc/ccc.h"
#include "platform/OperationQueue.h"
#include "support/EngineIntegration.h"

using namespace sentrel;
using namespace enginetest;

namespace {

class EngineFlowsIntegrationTest : public EngineIntegration {};

TEST_F(EngineFlowsIntegrationTest, QuittingDuringAFailingConnectDoesNotLogInAgain) {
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

TEST_F(EngineFlowsIntegrationTest, AStopDuringAnExchangeEndsTheConnectionThere) {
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

TEST_F(EngineFlowsIntegrationTest, ForgottenSessionDuringAuthenticationRetriesWithTheTypedCredentials) {
    auto sim = startSim({"--fault", kAuth + ":1=return:2"});
    startEngine(sim->port());
    engine->run();
    ASSERT_TRUE(waitForState(kQVStateConnected));
    EXPECT_EQ(delegate.count(kQVStateNeedCredentials), 1u);
    EXPECT_EQ(delegate.count(kQVStateDisconnected), 0u);
    EXPECT_EQ(sim->requestTypes(),
              (std::vector<std::string>{kHello, kMethods, kAuth, kHello, kMethods, kAuth, kConfig}));
}

TEST_F(EngineFlowsIntegrationTest, OtherAuthenticationFailureNotifiesStopsAndReconnectsLater) {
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

TEST_F(EngineFlowsIntegrationTest, KeepAliveAnswersDecideBetweenConfigurationSessionAndReconnect) {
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

} // namespace

int main(int argc, char **argv) {
    return runEngineIntegrationSuite(argc, argv);
}
