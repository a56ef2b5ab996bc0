// The engine's own behaviour without a PDP: fields and defaults, session set-up,
// the timers and their periods, state reports through the delegate, checkCCC,
// and destruction while the queued logout runs.
#include <gtest/gtest.h>

#include <atomic>

#include <QCoreApplication>
#include <QTimer>

#include <thread>

#include "TestSupport.h"
#include "ccc/ccc.h"
#include "engine/DBManager.h"
#include "engine/Engine.h"
#include "platform/OperationQueue.h"
#include "support/EngineTestEnvironment.h"
#include "support/RecordingDelegate.h"
#include "support/TestEngine.h"

using namespace sentrel;
using enginetest::RecordingDelegate;
using enginetest::spin;
using enginetest::TestEngine;
using enginetest::waitUntil;

namespace {

// Nothing listens on this port, and nothing is ever sent in these tests: a
// session is only created, never driven.
const QString kHost = QStringLiteral("127.0.0.1");

// Each test gets a fresh TestEngine reporting to the recording delegate, and the delegate lives as
// long as the fixture, so it outlives the engine that points at it.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine = std::make_unique<TestEngine>();
        engine->setDelegate(&delegate);
    }
    void TearDown() override {
        engine.reset();
        // Runs main-thread events still pending once the engine is gone, so that they are handled
        // here and not during the next test.
        QCoreApplication::processEvents();
    }

    // Runs a call on the engine's queue and waits for it.
    void onQueue(std::function<void()> call) {
        // The flag is shared rather than a local so the queued lambda can still set it if
        // waitUntil gives up and onQueue returns before the call has run; the call is captured by
        // value for the same reason.
        auto done = std::make_shared<std::atomic<bool>>(false);
        engine->addOperation("test", [call, done] {
            call();
            done->store(true);
        });
        // A timeout here ends only this helper; the calling test goes on unless it checks
        // HasFatalFailure.
        ASSERT_TRUE(waitUntil([&] { return done->load(); }));
    }

    // The session's intervals, set where the session lives.
    void setIntervals(int32_t keepalive, int32_t reauth) {
        // Capturing by reference is fine because onQueue does not return until the call has run.
        onQueue([&] {
            ccc_nac_configuration *configuration = ccc_nac_configurations(engine->session());
            configuration->keepalive_interval = keepalive;
            configuration->reauth_interval = reauth;
        });
    }

    // The intervals are read on the queue and the timers made on the main
    // thread; returns once both have happened.
    void scheduleTimers() {
        engine->schedulekeepaliveAndReauth();
        // The empty operation is waited for so that the interval read, queued before it, has
        // finished; spin then gives the main thread's event loop 20 ms to make the timers.
        onQueue([] {});
        spin(20);
    }

    RecordingDelegate delegate;
    std::unique_ptr<TestEngine> engine;
};

// Zero falls back to the default: port 0 gives 443 and a timeout of 0 gives 10, whether set
// through setPort, setServerHost or the constructor.
TEST_F(EngineTest, DefaultsAndPortAndTimeOutFallbacks) {
    EXPECT_EQ(engine->port(), 443);
    EXPECT_EQ(engine->operationTimeout(), 10);
    EXPECT_EQ(engine->getHost(), QStringLiteral("N/A"));
    EXPECT_EQ(engine->mode(), 0);
    EXPECT_FALSE(engine->clientVersion().isEmpty());

    engine->setPort(8443);
    EXPECT_EQ(engine->port(), 8443);
    engine->setPort(0);
    EXPECT_EQ(engine->port(), 443);
    engine->setServerHost(QStringLiteral("pdp.example"), 0);
    EXPECT_EQ(engine->getHost(), QStringLiteral("pdp.example"));
    EXPECT_EQ(engine->port(), 443);

    TestEngine withHost(QStringLiteral("pdp.example"), 0, 0);
    EXPECT_EQ(withHost.port(), 443);
    EXPECT_EQ(withHost.operationTimeout(), 10);
    // The constructor's arguments are host, port and operation timeout; non-zero values are kept
    // as given.
    TestEngine withTimeout(QStringLiteral("pdp.example"), 444, 3);
    EXPECT_EQ(withTimeout.port(), 444);
    EXPECT_EQ(withTimeout.operationTimeout(), 3);
}

TEST_F(EngineTest, StopWithNothingRunningStillReportsDisconnected) {
    engine->stop();
    ASSERT_TRUE(waitUntil([&] { return delegate.count(kQVStateDisconnected) == 1; }));
    EXPECT_EQ(delegate.states(), std::vector<int>{kQVStateDisconnected});
}

// Reports made while no delegate is set are not held for a later one: 100 ms after the delegate
// comes back, none has arrived.
TEST_F(EngineTest, ReportsWithoutDelegateAreDropped) {
    engine->setDelegate(nullptr);
    engine->stop();
    spin(200);
    engine->setDelegate(&delegate);
    spin(100);
    EXPECT_TRUE(delegate.events().empty());
}

// With no host, initialize returns false without making a session or sending any report.
TEST_F(EngineTest, InitializeWithoutHostCreatesNothingAndReportsNothing) {
    EXPECT_FALSE(engine->initialize(false));
    spin(100);
    EXPECT_FALSE(engine->hasSession());
    EXPECT_TRUE(delegate.events().empty());
}

TEST_F(EngineTest, InitializeCreatesOneSessionAndReportsConnectingOnce) {
    engine->setServerHost(kHost, testsupport::freeLoopbackPort());
    ASSERT_TRUE(engine->initialize(false));
    ccc_session *first = engine->session();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->port, engine->port());
    EXPECT_STREQ(first->host, "127.0.0.1");

    // A second initialize returns true and keeps the same session pointer.
    EXPECT_TRUE(engine->initialize(false));
    EXPECT_EQ(engine->session(), first);
    ASSERT_TRUE(waitUntil([&] { return !delegate.events().empty(); }));
    // The extra 100 ms would let a second Connecting report from the repeated initialize arrive
    // before the list is checked.
    spin(100);
    ASSERT_EQ(delegate.states(), std::vector<int>{kQVStateConnecting});
    EXPECT_EQ(delegate.events()[0].data, QVariant(true));
}

TEST_F(EngineTest, InitializeFromBothThreadsAtOnceKeepsOneSession) {
    engine->setServerHost(kHost, testsupport::freeLoopbackPort());
    for (int round = 0; round < 20; ++round) {
        // The queued call is already running when both go, so the main thread's
        // initialize cannot drop it from the queue.
        std::atomic<bool> started{false}, go{false}, done{false}, queued{false};
        // The handshake makes the queued initialize and the main thread's one start together:
        // started shows the operation is running, and go releases both at once.
        engine->addOperation("initialize", [&] {
            started = true;
            while (!go)
                std::this_thread::yield();
            queued = engine->initialize(false);
            done = true;
        });
        ASSERT_TRUE(waitUntil([&] { return started.load(); }));
        go = true;
        const bool main = engine->initialize(false);
        ASSERT_TRUE(waitUntil([&] { return done.load(); }));
        EXPECT_TRUE(main);
        EXPECT_TRUE(queued);
        EXPECT_TRUE(engine->hasSession());
        // A second session would leak and show under the leak checker.
        onQueue([&] { engine->resetSession(); });
        EXPECT_FALSE(engine->hasSession());
    }
}

// Intervals and durations are in milliseconds; the expected timer periods are in seconds.
struct TimerCase {
    int32_t keepaliveInterval, keepaliveDuration, reauthInterval, reauthDuration;
    double keepaliveSeconds, reauthSeconds; // -1: no timer
};

class TimerPeriodTest : public EngineTest, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(TimerPeriodTest, PeriodsComeFromIntervalMinusDurationInWholeSeconds) {
    const TimerCase c = GetParam();
    engine->setServerHost(kHost, testsupport::freeLoopbackPort());
    ASSERT_TRUE(engine->initialize(false));
    onQueue([&] {
        ccc_nac_configuration *configuration = ccc_nac_configurations(engine->session());
        configuration->keepalive_interval = c.keepaliveInterval;
        configuration->keepalive_duration = c.keepaliveDuration;
        configuration->reauth_interval = c.reauthInterval;
        configuration->reauth_duration = c.reauthDuration;
    });
    scheduleTimers();
    EXPECT_DOUBLE_EQ(engine->keepaliveTimerSeconds(), c.keepaliveSeconds);
    EXPECT_DOUBLE_EQ(engine->reauthTimerSeconds(), c.reauthSeconds);
}

// The period is interval minus duration, cut to whole seconds, and anything under one second gives
// no timer: 2000−1000 gives 1 s, 3600000−10000 gives 3590 s, 1999−1000 is 999 ms and gives none,
// 3500−1000 is 2500 ms and gives 2 s, 2000−1001 gives none, and 0−2000 and 0−0 give none.
INSTANTIATE_TEST_SUITE_P(Periods, TimerPeriodTest,
                         ::testing::Values(TimerCase{2000, 1000, 3600000, 10000, 1.0,
                                                     3590.0},                         // exactly one second
                                           TimerCase{1999, 1000, 60000, 0, -1, 60.0}, // 999 ms: no keep-alive
                                           TimerCase{3500, 1000, 2000, 1001, 2.0, -1}, // 2500 ms gives 2 s
                                           TimerCase{0, 2000, 0, 0, -1, -1}));         // negative and zero

// Five schedulings in a row replace the timers rather than adding to them, so two remain at 60 s
// and 120 s.
TEST_F(EngineTest, RepeatedSchedulingKeepsOneTimerOfEachKind) {
    engine->setServerHost(kHost, testsupport::freeLoopbackPort());
    ASSERT_TRUE(engine->initialize(false));
    setIntervals(60000, 120000);
    for (int i = 0; i < 5; ++i)
        scheduleTimers();
    spin(50);
    EXPECT_EQ(engine->liveTimers(), 2);
    EXPECT_DOUBLE_EQ(engine->keepaliveTimerSeconds(), 60.0);
    EXPECT_DOUBLE_EQ(engine->reauthTimerSeconds(), 120.0);
}

// The three timers are keep-alive, re-authentication and reconnect; a stop run on the queue must
// remove all of them, though they were made on the main thread, and drop the session.
TEST_F(EngineTest, StopFromTheQueueCancelsTheMainThreadTimers) {
    engine->setServerHost(kHost, testsupport::freeLoopbackPort());
    ASSERT_TRUE(engine->initialize(false));
    setIntervals(60000, 120000);
    scheduleTimers();
    engine->scheduleReconnect();
    ASSERT_EQ(engine->liveTimers(), 3);

    engine->addOperation("stop", [&] { engine->stop(); });
    ASSERT_TRUE(waitUntil([&] { return delegate.count(kQVStateDisconnected) >= 1; }));
    // The 50 ms lets the main thread carry out the cancellations the stop asked for.
    spin(50);
    EXPECT_EQ(engine->liveTimers(), 0);
    EXPECT_FALSE(engine->hasSession());
}

TEST_F(EngineTest, ReconnectTimerQueuesAReconnect) {
    // The reconnect interval is in seconds: 0.1 here is read back as 0.1.
    engine->setReconnectInterval(0.1);
    engine->scheduleReconnect();
    EXPECT_DOUBLE_EQ(engine->reconnectTimerSeconds(), 0.1);
    // The reconnect it queues finds no server, reports the disconnect of its
    // stop and, through the failed verification, asks for the next attempt.
    ASSERT_TRUE(waitUntil([&] { return delegate.count(kQVStateDisconnected) >= 1; }, 5000));
}

TEST_F(EngineTest, StopCancelsAScheduledReconnect) {
    engine->setReconnectInterval(0.1);
    engine->scheduleReconnect();
    engine->addOperation("stop", [&] { engine->stop(); });
    ASSERT_TRUE(waitUntil([&] { return delegate.count(kQVStateDisconnected) == 1; }));
    // The 400 ms outlasts the 0.1 s interval, so a reconnect that was not cancelled would have
    // reported a second disconnect; −1 means no timer.
    spin(400);
    EXPECT_EQ(engine->reconnectTimerSeconds(), -1);
    // Only the stop's own disconnect: no reconnect ran.
    EXPECT_EQ(delegate.states(), std::vector<int>{kQVStateDisconnected});
}

// The error is set on the session before checkCCC runs. No error and an unknown NAC session keep
// the session and return true, while a fingerprint or general error drops the session and reports
// one disconnect.
TEST_F(EngineTest, CheckCCCTreatsUnknownSessionAsHealthyAndOtherErrorsAsFatal) {
    engine->setServerHost(kHost, testsupport::freeLoopbackPort());
    struct Case {
        int32_t error;
        bool expected;
        bool sessionKept;
    } cases[] = {{CCC_E_NONE, true, true},
                 {CCC_E_NAC_SESSION_UNKNOWN, true, true},
                 {CCC_E_SSL_FINGERPRINT, false, false},
                 {CCC_E_GENERAL, false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        delegate.clear();
        ASSERT_TRUE(engine->initialize(false));
        ccc_error_set(engine->session(), c.error);
        // Starting from the opposite of the expected value means a call that never ran cannot
        // pass.
        bool result = !c.expected;
        onQueue([&] { result = engine->checkCCC(); });
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(engine->hasSession(), c.sessionKept);
        spin(50);
        EXPECT_EQ(delegate.count(kQVStateDisconnected), c.sessionKept ? 0u : 1u);
        // Only a kept session is reset, so the next case's initialize makes a new one.
        if (engine->hasSession()) onQueue([&] { engine->resetSession(); });
    }
    // With no session at all, checkCCC returns true.
    bool noSession = false;
    onQueue([&] { noSession = engine->checkCCC(); });
    EXPECT_TRUE(noSession);
}

TEST_F(EngineTest, RejectionWithoutSessionDoesNotAskAgain) {
    // A rejection with no session asks no new fingerprint question and creates no session.
    engine->verifyResponse(0, QStringLiteral("A B C"), QStringLiteral("cn"));
    spin(200);
    EXPECT_EQ(delegate.fingerprintRequests(), 0u);
    EXPECT_FALSE(engine->hasSession());
}

// What `--forget-server` does: the host's approval goes, on file too; a
// fingerprint another host was approved with stays.
TEST_F(EngineTest, ForgettingAServerDropsItsApprovalAndKeepsSharedFingerprints) {
    // Both hosts map to the name pdp.test, which has one fingerprint; that fingerprint goes only
    // when the last host approved with it is forgotten, and an unknown host returns false.
    DBManager &db = engine->database();
    db.setCN(QStringLiteral("pdp.test"), QStringLiteral("a.test"));
    db.setCN(QStringLiteral("pdp.test"), QStringLiteral("b.test"));
    db.setFingerprint(QStringLiteral("ONE TWO"), QStringLiteral("pdp.test"));

    EXPECT_FALSE(engine->forgetServer(QStringLiteral("unknown.test")));
    EXPECT_TRUE(engine->forgetServer(QStringLiteral("a.test")));
    EXPECT_TRUE(db.cnForHost(QStringLiteral("a.test")).isNull());
    EXPECT_EQ(db.fingerprintForCN(QStringLiteral("pdp.test")), QStringLiteral("ONE TWO"));
    EXPECT_TRUE(engine->forgetServer(QStringLiteral("b.test")));
    EXPECT_TRUE(db.fingerprintForCN(QStringLiteral("pdp.test")).isNull());

    // A second DBManager, separate from the engine's, shows that the removals were written out.
    DBManager reloaded;
    EXPECT_TRUE(reloaded.cnForHost(QStringLiteral("b.test")).isNull());
    EXPECT_TRUE(reloaded.fingerprintForCN(QStringLiteral("pdp.test")).isNull());
}

// The stop's logout is queued behind a 200 ms operation, so the engine is destroyed while that
// operation is still running; reaching SUCCEED means the destructor returned.
TEST_F(EngineTest, DestructionWaitsForTheQueuedLogoutWithoutDeadlock) {
    engine->setServerHost(kHost, testsupport::freeLoopbackPort());
    ASSERT_TRUE(engine->initialize(false));
    engine->addOperation("slow", [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
    engine->stop();
    engine.reset();
    SUCCEED();
}

} // namespace

int main(int argc, char **argv) {
    // The private XDG directories are set up first, before the application and any engine or
    // database exist; the application object provides the event loop that spin and the timers
    // need.
    enginetest::usePrivateXdgDirectories();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
