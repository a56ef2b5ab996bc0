// Saved credentials against the simulator and a private keyring: used without
// asking, not saved where the PDP forbids it, deleted when the PDP refuses them.
#include "support/EngineIntegration.h"

using namespace sentrel;
using namespace enginetest;

namespace {

class EngineCredentialsIntegrationTest : public EngineIntegration {};

TEST_F(EngineCredentialsIntegrationTest, SecondStartWithSavedCredentialsConnectsWithoutAsking) {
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

TEST_F(EngineCredentialsIntegrationTest, PasswordIsNotSavedWhenThePdpForbidsIt) {
    auto sim = startSim({"--no-allow-save"});
    Answers answers;
    answers.insistOnSaving = true;
    startEngine(sim->port(), answers);
    engine->run();
    ASSERT_TRUE(waitForState(kQVStateConnected));
    EXPECT_EQ(delegate.events()[2].data, QVariant(false));
    EXPECT_EQ(keyringLookup(kUser), "");
}

TEST_F(EngineCredentialsIntegrationTest, WrongSavedPasswordIsDeletedAndTheUserAskedAgain) {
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

} // namespace

int main(int argc, char **argv) {
    return runEngineIntegrationSuite(argc, argv);
}
