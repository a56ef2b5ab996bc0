/*
 * Implements the fault-suite harness. prepare reports why rows cannot run and clears the stored
 * fingerprint database and saved password. startSim and startEngine bring up a simulator and an
 * engine that agree on kFaultUser's credentials. connectOnce leaves one good connection's approval
 * and password behind, and StoredState::now snapshots the database, the settings file and the
 * password so a row can compare them before and after a fault. runFaultSuite must run first,
 * because it sets the private directories and the secret service that every other function here
 * relies on.
 */
#include "FaultSuite.h"

#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>

#include "platform/SecretText.h"
#include "support/EngineTestEnvironment.h"

using namespace sentrel;

namespace enginetest {

namespace {

// Set only by runFaultSuite, and left null when GoogleTest merely lists the tests, in which case
// prepare reports that there is no private secret service.
testsupport::PrivateSecretService *g_service = nullptr;

// A non-zero exit from secret-tool, whether nothing is stored or the lookup failed, gives an empty
// string, so both read as "no saved password" in a StoredState.
std::string savedPassword() {
    std::string out;
    if (testsupport::runCommand(std::string("secret-tool lookup label NAC description UserPwd account ") +
                                    kFaultUser + " 2>/dev/null",
                                &out) != 0)
        return {};
    return out;
}

} // namespace

std::string databaseFile() {
    return applicationSupportDirectory() + "/Database.plist";
}

// usePrivateXdgDirectories has already pointed XDG_CONFIG_HOME at the private root, so this path
// is inside the test's own tree.
std::string settingsFile() {
    return std::string(std::getenv("XDG_CONFIG_HOME")) + "/Sentrel/settings.json";
}

// The braces fill the members in declaration order: database, settings, password.
StoredState StoredState::now() {
    return {testsupport::readFile(databaseFile()), testsupport::readFile(settingsFile()), savedPassword()};
}

// Only the database and the saved password are cleared; the settings file is left as an earlier
// row wrote it.
std::string FaultSuite::prepare() {
    if (!testsupport::haveProgram("secret-tool")) return "secret-tool is not installed";
    if (g_service == nullptr || !g_service->ok())
        return "no private secret service: " + (g_service ? g_service->error() : std::string());
    std::filesystem::remove(databaseFile());
    testsupport::runCommand("secret-tool clear label NAC description UserPwd 2>/dev/null");
    return {};
}

// The simulator is told kFaultUser and kFaultPassword, the same pair the trusting engine types in
// startEngine, so a first connection can succeed.
std::unique_ptr<testsupport::PdpSimProcess> FaultSuite::startSim(std::vector<std::string> args,
                                                                 const std::string &dir, int port) {
    args.push_back("--user");
    args.push_back(std::string(kFaultUser) + ":" + kFaultPassword);
    auto sim = std::make_unique<testsupport::PdpSimProcess>(dir, args, port);
    EXPECT_TRUE(sim->started()) << sim->error();
    return sim;
}

void FaultSuite::startEngine(bool trustAnything) {
    delegate.clear();
    engine = std::make_unique<TestEngine>();
    engine->setDelegate(&delegate);
    engine->setOperationTimeout(1);
    engine->setReconnectInterval(1.0);
    // When trustAnything is false nothing is answered, so only a stored approval and saved
    // password can connect. Only NeedCredentials is answered, not WrongCredentials, so a rejected
    // password is not typed again. The save flag comes from event.data, so the password is saved
    // only when the report allows it.
    delegate.onEvent = [this, trustAnything](const EngineEvent &event) {
        if (!trustAnything) return;
        if (event.kind == EngineEvent::Fingerprint) engine->verifyResponse(1, event.fingerprint, event.cn);
        if (event.kind == EngineEvent::State && event.state == kQVStateNeedCredentials)
            engine->useUsername(QString(kFaultUser), platform::SecretText(kFaultPassword),
                                event.data.toBool());
    };
}

::testing::AssertionResult FaultSuite::connectOnce(const std::function<void(TestEngine &)> &configure) {
    startEngine(true);
    configure(*engine);
    engine->run();
    // Connecting gets 30000 ms; the disconnect below uses waitUntil's default deadline.
    if (!waitUntil([&] { return delegate.count(kQVStateConnected) >= 1; }, 30000))
        return ::testing::AssertionFailure() << "the first connection did not come up";
    engine->stop();
    if (!waitUntil([&] { return delegate.count(kQVStateDisconnected) >= 1; }))
        return ::testing::AssertionFailure() << "the first connection did not end";
    engine.reset();
    return ::testing::AssertionSuccess();
}

// Without an engine this does nothing. The 500 ms spin lets the engine send its logout before it
// is destroyed, and the final processEvents handles events left behind by the destruction.
void FaultSuite::stopEngine() {
    if (!engine) return;
    engine->stop();
    spin(500);
    engine.reset();
    QCoreApplication::processEvents();
}

// Must run before anything reads settings or data paths; the secret service is not started when
// the run only lists the tests.
int runFaultSuite(int argc, char **argv) {
    usePrivateXdgDirectories();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<testsupport::PrivateSecretService> service;
    if (!::testing::GTEST_FLAG(list_tests)) {
        service = std::make_unique<testsupport::PrivateSecretService>();
        g_service = service.get();
    }
    return RUN_ALL_TESTS();
}

} // namespace enginetest
