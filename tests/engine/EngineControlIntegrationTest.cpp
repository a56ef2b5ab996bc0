// The user's controls against peers that take their time: a relay that holds a
// connection's bytes in front of the simulator, and a keyring helper that waits
// until the test lets it go. A Disconnect must hold whatever was under way when
// it came, and no control may wait for the keyring on the caller's thread.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "HoldingRelay.h"
#include "PdpSimProcess.h"
#include "TestSupport.h"
#include "engine/DBManager.h"
#include "engine/Engine.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"
#include "support/EngineTestEnvironment.h"
#include "support/FaultSuite.h"

using namespace sentrel;
using enginetest::spin;
using enginetest::TestEngine;
using enginetest::waitUntil;
using testsupport::countOf;
using testsupport::HoldingRelay;

namespace {

const std::string kHello = "NACHello";
const std::string kConfig = "NACSessionConfig";
const std::string kKeepAlive = "NACKeepAlive";
const std::string kLogout = "NacLogOut";
const QString kLoopback = QStringLiteral("127.0.0.1");

// The keyring helper behind a gate: each run marks that it started, then
// waits while the gate file exists before it becomes the real helper (same
// process, so the agent still is its parent).
class GatedKeyringHelper {
public:
    explicit GatedKeyringHelper(const testsupport::TempDir &dir)
        : script_(dir.file("gated-helper")), gate_(dir.file("gate")), started_(dir.file("started")) {
        const char *real = std::getenv("SENTREL_KEYRING_HELPER");
        real_ = real ? real : "";
        testsupport::writeFile(script_, "#!/bin/sh\ntouch '" + started_ + "'\nwhile [ -e '" + gate_ +
                                            "' ]; do sleep 0.02; done\nexec '" + real_ + "' \"$@\"\n");
        std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
        testsupport::writeFile(gate_, "");
        setenv("SENTREL_KEYRING_HELPER", script_.c_str(), 1);
    }
    ~GatedKeyringHelper() {
        open();
        setenv("SENTREL_KEYRING_HELPER", real_.c_str(), 1);
    }
    bool started() const { return std::filesystem::exists(started_); }
    bool closed() const { return std::filesystem::exists(gate_); }
    void open() { std::filesystem::remove(gate_); }

private:
    std::string script_, gate_, started_, real_;
};

std::string savedPassword() {
    std::string out;
    if (testsupport::runCommand(std::string("secret-tool lookup label NAC description UserPwd account ") +
                                    enginetest::kFaultUser + " 2>/dev/null",
                                &out) != 0)
        return {};
    return out;
}

class EngineControlIntegrationTest : public ::testing::Test, protected enginetest::FaultSuite {
protected:
    void SetUp() override {
        if (const std::string why = prepare(); !why.empty()) GTEST_SKIP() << why;
        platform::Settings::standard().removeObjectForKey(kDefaultUserName);
    }
    void TearDown() override { stopEngine(); }

    std::unique_ptr<testsupport::PdpSimProcess> startSim(std::vector<std::string> args = {}) {
        return FaultSuite::startSim(std::move(args), state.file("pdp"));
    }

    // An approved certificate and a saved password, from one connection made
    // straight to the simulator; then an engine that trusts nothing new,
    // pointed at port.
    void connectOnceThenAim(const testsupport::PdpSimProcess &sim, int port) {
        ASSERT_TRUE(connectOnce([&](TestEngine &e) { e.setServerHost(kLoopback, sim.port()); }));
        startEngine(false);
        engine->setServerHost(kLoopback, port);
        engine->setReconnectInterval(0.3);
    }
};

// The user disconnects while the certificate check's handshake waits in the
// relay. Whether the handshake then completes (with the approved certificate,
// which would lead straight to a connect) or fails (which would lead to a
// retry), nothing connects again.
TEST_F(EngineControlIntegrationTest, DisconnectDuringTheCertificateCheckHolds) {
    auto sim = startSim();
    HoldingRelay relay(sim->port());
    connectOnceThenAim(*sim, relay.port());
    const size_t hellos = countOf(sim->requestTypes(), kHello);

    for (const bool completes : {true, false}) {
        SCOPED_TRACE(completes ? "the handshake completes" : "the handshake fails");
        delegate.clear();
        const int accepted = relay.accepted();
        relay.hold(true);
        engine->run();
        ASSERT_TRUE(waitUntil([&] { return relay.held() >= 1; }));
        relay.hold(false);
        engine->stop();
        completes ? relay.release() : relay.drop();
        ASSERT_TRUE(waitUntil([&] { return delegate.count(kQVStateDisconnected) >= 1; }));
        spin(1500); // five reconnect intervals

        EXPECT_EQ(relay.accepted(), accepted + 1) << "only the certificate check reached the server";
        EXPECT_EQ(countOf(sim->requestTypes(), kHello), hellos);
        EXPECT_EQ(delegate.count(kQVStateConnected), 0u);
        EXPECT_EQ(delegate.fingerprintRequests(), 0u);
        EXPECT_TRUE(delegate.failures().empty());
        EXPECT_EQ(engine->secondsUntilReconnect(), -1);
        EXPECT_FALSE(engine->hasSession());
    }
}

// The user asks to connect while an attempt is failing: the failure ends its own
// attempt, not the one the user asked for, which starts at once instead of at
// the next retry.
TEST_F(EngineControlIntegrationTest, ConnectWhileAnAttemptFailsIsNotPutOff) {
    auto sim = startSim();
    HoldingRelay relay(sim->port());
    connectOnceThenAim(*sim, relay.port());
    engine->setReconnectInterval(600);
    relay.hold(true);
    engine->run();
    ASSERT_TRUE(waitUntil([&] { return relay.held() >= 1; }));
    relay.hold(false);
    engine->run();
    relay.drop();
    ASSERT_TRUE(waitUntil([&] { return delegate.count(kQVStateConnected) >= 1; }))
        << "the Connect waited for the retry";
    EXPECT_EQ(engine->secondsUntilReconnect(), -1);
}

// The user disconnects while a keep-alive waits in the relay; the PDP then
// refuses it (the client's address changed), which would otherwise reconnect.
TEST_F(EngineControlIntegrationTest, DisconnectDuringAKeepAliveThatFailsHolds) {
    auto sim = startSim(
        {"--keepalive-interval", "1", "--keepalive-duration", "0", "--fault", kKeepAlive + ":1+=return:200"});
    HoldingRelay relay(sim->port());
    connectOnceThenAim(*sim, relay.port());
    engine->run();
    ASSERT_TRUE(waitUntil([&] { return delegate.count(kQVStateConnected) >= 1; }));
    const size_t hellos = countOf(sim->requestTypes(), kHello);

    relay.hold(true);
    // The keep-alive timer fires from the event loop.
    ASSERT_TRUE(waitUntil([&] { return relay.held() >= 1; }));
    relay.hold(false);
    engine->stop();
    relay.release();
    ASSERT_TRUE(waitUntil([&] { return countOf(sim->requestTypes(), kLogout) >= 2; }));
    spin(1500);

    const auto types = sim->requestTypes();
    EXPECT_EQ(countOf(types, kKeepAlive), 1u);
    EXPECT_EQ(countOf(types, kHello), hellos) << "no second hello";
    EXPECT_EQ(types.back(), kLogout);
    EXPECT_EQ(delegate.count(kQVStateConnected), 1u);
    EXPECT_EQ(engine->liveTimers(), 0);
}

// The user disconnects while the typed password is being saved and the
// keyring takes its time: the session configuration is not fetched and the
// agent does not report itself connected.
TEST_F(EngineControlIntegrationTest, DisconnectWhileThePasswordIsSavedHolds) {
    auto sim = startSim();
    GatedKeyringHelper helper(state);
    startEngine(true); // types the password and asks to save it
    engine->setServerHost(kLoopback, sim->port());
    engine->run();
    ASSERT_TRUE(waitUntil([&] { return helper.started(); }));
    engine->stop();
    helper.open();
    ASSERT_TRUE(waitUntil([&] { return delegate.count(kQVStateDisconnected) >= 1; }));
    spin(1000);

    const auto types = sim->requestTypes();
    EXPECT_EQ(countOf(types, kConfig), 0u);
    EXPECT_EQ(types.back(), kLogout);
    EXPECT_EQ(delegate.count(kQVStateConnected), 0u);
    EXPECT_EQ(engine->liveTimers(), 0);
}

// Reset to factory defaults returns to its caller (the preferences window on
// the GUI thread) while the keyring helper is still held; the saved password
// goes once the keyring answers, and the caller is told.
TEST_F(EngineControlIntegrationTest, ResetToDefaultsDoesNotWaitForTheKeyring) {
    auto sim = startSim();
    ASSERT_TRUE(connectOnce([&](TestEngine &e) { e.setServerHost(kLoopback, sim->port()); }));
    ASSERT_EQ(savedPassword(), enginetest::kFaultPassword);
    GatedKeyringHelper helper(state);
    startEngine(false);

    // Should the call wait for the keyring, the gate opens after 20 s and the
    // check below fails instead of the test hanging.
    std::atomic<bool> returned{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 2000 && !returned; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        helper.open();
    });
    std::optional<bool> deleted;
    engine->resetToDefaults([&](bool ok) { deleted = ok; });
    const bool gateWasClosed = helper.closed();
    returned = true;
    watchdog.join();
    EXPECT_TRUE(gateWasClosed) << "resetToDefaults waited for the keyring";

    ASSERT_TRUE(waitUntil([&] { return deleted.has_value(); }));
    EXPECT_TRUE(*deleted);
    EXPECT_TRUE(helper.started());
    EXPECT_EQ(savedPassword(), "");
    EXPECT_TRUE(engine->database().data().value(QStringLiteral("Host2Info")).toMap().isEmpty());
}

// `sentrel --forget-server` beside a running agent: the agent's next write of
// the database does not bring the approval back, and its next connection asks
// about the server as on first contact.
TEST_F(EngineControlIntegrationTest, ForgetServerBesideARunningAgentHolds) {
    auto sim = startSim();
    startEngine(true);
    engine->setServerHost(kLoopback, sim->port());
    engine->run();
    ASSERT_TRUE(waitUntil([&] { return delegate.count(kQVStateConnected) >= 1; }));
    ASSERT_EQ(delegate.fingerprintRequests(), 1u);

    std::string out;
    ASSERT_EQ(testsupport::runCommand(SENTREL_BINARY_DIR "/src/sentrel --forget-server 127.0.0.1 2>&1", &out),
              0)
        << out;
    EXPECT_NE(out.find("Forgot"), std::string::npos) << out;

    // The running agent approves another server: a write of the whole database.
    ASSERT_TRUE(engine->database().setCN(QStringLiteral("other.example.com"), QStringLiteral("10.9.9.9")));
    DBManager onDisk(QString::fromStdString(enginetest::applicationSupportDirectory()));
    EXPECT_TRUE(onDisk.cnForHost(kLoopback).isNull());
    EXPECT_TRUE(onDisk.fingerprintForCN(QString::fromStdString(sim->cn())).isNull());
    EXPECT_EQ(onDisk.cnForHost(QStringLiteral("10.9.9.9")), QStringLiteral("other.example.com"));

    engine->stop();
    ASSERT_TRUE(waitUntil([&] { return delegate.count(kQVStateDisconnected) >= 1; }));
    engine->run();
    ASSERT_TRUE(waitUntil([&] { return delegate.fingerprintRequests() >= 2; }));
    for (const enginetest::EngineEvent &event : delegate.events()) {
        if (event.kind == enginetest::EngineEvent::Fingerprint) {
            EXPECT_FALSE(event.changed) << "asked as on first contact";
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    return enginetest::runFaultSuite(argc, argv);
}
