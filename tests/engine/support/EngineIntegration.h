// The engine against real peers: the policy-server simulator over TLS, a private
// gnome-keyring on its own session bus, the settings and fingerprint database
// files, and (in a network namespace) the kernel's routes. What the
// Engine*IntegrationTest files share; each test checks the state reports the
// front end saw and the requests the simulator recorded.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "PdpSimProcess.h"
#include "TestSupport.h"
#include "engine/Engine.h"
#include "platform/Reachability.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"
#include "support/EngineTestEnvironment.h"
#include "support/RecordingDelegate.h"
#include "support/TestEngine.h"

namespace enginetest {

using namespace sentrel;
using testsupport::countOf;
using testsupport::PdpSimProcess;
using testsupport::recordField;

inline testsupport::PrivateSecretService *g_service = nullptr;

inline const std::string kHello = "NACHello";
inline const std::string kMethods = "NacGetSupportedAuthenticationMethods";
inline const std::string kAuth = "NACuserNpassAuth";
inline const std::string kConfig = "NACSessionConfig";
inline const std::string kKeepAlive = "NACKeepAlive";
inline const std::string kLogout = "NacLogOut";

inline const char *const kUser = "alice";
inline const char *const kPassword = "correct horse";

inline std::string keyringLookup(const std::string &user) {
    std::string out;
    if (testsupport::runCommand(
            "secret-tool lookup label NAC description UserPwd account '" + user + "' 2>/dev/null", &out) != 0)
        return {};
    return out;
}

inline void keyringStore(const std::string &user, const std::string &password) {
    ASSERT_EQ(testsupport::runCommand("printf '%s' '" + password +
                                      "' | secret-tool store --label=NAC label NAC description "
                                      "UserPwd account '" +
                                      user + "'"),
              0);
}

inline std::string databaseFile() {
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

// The simulator, an engine with a recording front end, and the state files.
class EngineIntegration : public ::testing::Test {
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

// main of a suite of these tests: private directories, the Qt application,
// GoogleTest, and one private secret service for the whole process.
inline int runEngineIntegrationSuite(int argc, char **argv) {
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

} // namespace enginetest
