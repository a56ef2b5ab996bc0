// The agent against a policy server that fails in one way per row: on the wire
// (a stalled header, a reset body, garbage, a 2 GiB length, a refused or silent
// TCP port) or in who it is (another certificate, another name). Every row
// starts from a connection that worked once, so an approved fingerprint, a
// saved password and a settings file are on disk; each checks what the user is
// told, that none of those is lost or overwritten, and that the agent comes back
// by itself where the fault passes and waits before trying again where it stays.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "PdpSimProcess.h"
#include "TestSupport.h"
#include "engine/Engine.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"
#include "support/EngineTestEnvironment.h"
#include "support/RecordingDelegate.h"
#include "support/TestEngine.h"

using namespace sentrel;
using enginetest::EngineEvent;
using enginetest::RecordingDelegate;
using enginetest::spin;
using enginetest::TestEngine;
using enginetest::waitUntil;
using testsupport::countOf;
using testsupport::PdpSimProcess;

namespace {

testsupport::PrivateSecretService *g_service = nullptr;

const char *const kUser = "alice";
const char *const kPassword = "correct horse";

std::string keyringLookup() {
    std::string out;
    if (testsupport::runCommand(std::string("secret-tool lookup label NAC description UserPwd account ") +
                                    kUser + " 2>/dev/null",
                                &out) != 0)
        return {};
    return out;
}

std::string databaseFile() {
    return enginetest::applicationSupportDirectory() + "/Database.plist";
}

std::string settingsFile() {
    return std::string(std::getenv("XDG_CONFIG_HOME")) + "/Sentrel/settings.json";
}

// A TCP port that takes connections into its backlog and never says a word.
class MutePort {
public:
    MutePort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(fd_, 16) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &length) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~MutePort() { close(fd_); }
    MutePort(const MutePort &) = delete;
    MutePort &operator=(const MutePort &) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// What the user's files hold: none of it may change because a server failed.
struct Stored {
    std::string database, settings, password;
    bool operator==(const Stored &) const = default;
};

Stored stored() {
    return {testsupport::readFile(databaseFile()), testsupport::readFile(settingsFile()), keyringLookup()};
}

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
    {"StallsMidHeader", Peer::FaultySimulator, "stall-header", 503},
    {"ResetsMidBody", Peer::FaultySimulator, "reset-body", 505},
    {"SendsGarbage", Peer::FaultySimulator, "garbage", 506},
    {"AnnouncesTwoGiB", Peer::FaultySimulator, "huge-length", 503},
    {"ClosesWithoutAReply", Peer::FaultySimulator, "close", 503},
    {"RefusesTcp", Peer::ClosedPort, nullptr, 204},
    {"AcceptsTcpButNeverSpeaksTls", Peer::MutePort, nullptr, 306},
    {"ChangesItsCertificate", Peer::OtherCertificate, nullptr, 0},
    {"ChangesItsName", Peer::OtherName, nullptr, 0},
};

class PdpFaultsIntegrationTest : public ::testing::TestWithParam<PdpFault> {
protected:
    void SetUp() override {
        if (!testsupport::haveProgram("secret-tool")) GTEST_SKIP() << "secret-tool is not installed";
        if (g_service == nullptr || !g_service->ok())
            GTEST_SKIP() << "no private secret service: " << (g_service ? g_service->error() : "");
        std::filesystem::remove(databaseFile());
        testsupport::runCommand("secret-tool clear label NAC description UserPwd 2>/dev/null");
    }

    void TearDown() override {
        engine.reset();
        QCoreApplication::processEvents();
    }

    std::unique_ptr<PdpSimProcess> startSim(std::vector<std::string> args, const std::string &dir,
                                            int port = 0) {
        args.push_back("--user");
        args.push_back(std::string(kUser) + ":" + kPassword);
        auto sim = std::make_unique<PdpSimProcess>(dir, args, port);
        EXPECT_TRUE(sim->started()) << sim->error();
        return sim;
    }

    // The engine with short time-outs and reconnects; it trusts nothing new and
    // types nothing, so only what is stored can get it connected.
    void startEngine(int port, bool trustAnything) {
        delegate.clear();
        engine = std::make_unique<TestEngine>();
        engine->setDelegate(&delegate);
        engine->setServerHost(QStringLiteral("127.0.0.1"), port);
        engine->setOperationTimeout(1);
        engine->setReconnectInterval(1.0);
        delegate.onEvent = [this, trustAnything](const EngineEvent &event) {
            if (event.kind == EngineEvent::Fingerprint && trustAnything)
                engine->verifyResponse(1, event.fingerprint, event.cn);
            if (event.kind == EngineEvent::State && event.state == kQVStateNeedCredentials && trustAnything)
                engine->useUsername(QString(kUser), platform::SecretText(kPassword), event.data.toBool());
        };
    }

    testsupport::TempDir state;
    RecordingDelegate delegate;
    std::unique_ptr<TestEngine> engine;
};

TEST_P(PdpFaultsIntegrationTest, TellsTheUserKeepsWhatIsStoredAndComesBackWhenItShould) {
    const PdpFault &row = GetParam();
    std::vector<std::string> faults;
    if (row.fault) faults = {"--fault", std::string("NACHello:2=") + row.fault};
    auto sim = startSim(faults, state.file("pdp"));
    const int simPort = sim->port();

    // One good connection leaves the approval, the saved password and the
    // default user name behind.
    startEngine(simPort, true);
    engine->run();
    ASSERT_TRUE(waitUntil([&] { return delegate.count(kQVStateConnected) >= 1; }, 30000));
    engine->stop();
    ASSERT_TRUE(waitUntil([&] { return delegate.count(kQVStateDisconnected) >= 1; }));
    engine.reset();
    const Stored before = stored();
    ASSERT_NE(before.database.find(sim->fingerprint()), std::string::npos);
    ASSERT_EQ(before.password, kPassword);
    ASSERT_FALSE(before.settings.empty());

    MutePort mute;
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

    startEngine(port, false);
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
    engine->stop();
    spin(500);
    engine.reset();
    EXPECT_EQ(stored(), before) << "a failing server changed what the user had stored";
}

INSTANTIATE_TEST_SUITE_P(Faults, PdpFaultsIntegrationTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<PdpFault> &info) { return info.param.name; });

} // namespace

int main(int argc, char **argv) {
    enginetest::usePrivateXdgDirectories();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<testsupport::PrivateSecretService> service;
    if (!::testing::GTEST_FLAG(list_tests)) {
        service = std::make_unique<testsupport::PrivateSecretService>();
        g_service = service.get();
    }
    return RUN_ALL_TESTS();
}
