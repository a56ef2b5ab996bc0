/*
 * Checks that QVTimer::stopAndReleaseTimer stops a QTimer, gets it deleted and empties the
 * caller's slot. The slot can be a plain pointer by reference, a pointer to a pointer, or a
 * std::atomic<QTimer *>. The call is made from ordinary code, from the timer's own timeout and
 * from another thread. Each test installs a message handler that counts Qt messages above info
 * level, and teardown fails the test if any arrived. spin turns the event loop and then delivers
 * deferred deletes, so a QPointer watch can show the timer is gone.
 */
#include "platform/QVTimer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <thread>

using sentrel::platform::QVTimer;

namespace {

// Saved so the counting handler can pass messages on, and so teardown can put the old handler
// back.
QtMessageHandler previousHandler = nullptr;
// Atomic because Qt may call the handler from the worker thread in ReleasedFromAnotherThread.
std::atomic<int> qtWarnings{0};

void countWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if (type != QtDebugMsg && type != QtInfoMsg) ++qtWarnings;
    if (previousHandler) previousHandler(type, context, message);
}

// processEvents alone does not run deferred-delete events outside a running event loop, so they
// are sent explicitly at the end.
void spin(int milliseconds) {
    QDeadlineTimer deadline(milliseconds);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A parentless, repeating 5 ms timer that counts into *fired. The caller owns it until it is
// handed to stopAndReleaseTimer.
QTimer *startRepeating(int *fired) {
    auto *timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [fired] { ++*fired; });
    timer->start(5);
    return timer;
}

class QVTimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        qtWarnings = 0;
        previousHandler = qInstallMessageHandler(countWarnings);
    }
    // The handler is restored before the check. This way, a release that makes Qt warn (for
    // example, by stopping a timer from a thread other than its own) fails the test.
    void TearDown() override {
        qInstallMessageHandler(previousHandler);
        EXPECT_EQ(qtWarnings.load(), 0);
    }
};

// With a 5 ms interval, 30 ms of spinning should fire the timer at least once. After release, the
// count must not move and the object must be deleted.
TEST_F(QVTimerTest, StopsReleasesAndClearsTheSlot) {
    int fired = 0;
    QTimer *slot = startRepeating(&fired);
    QPointer<QTimer> watch(slot);
    spin(30);
    ASSERT_GT(fired, 0);

    QVTimer::stopAndReleaseTimer(slot);
    EXPECT_EQ(slot, nullptr);
    const int firedBefore = fired;
    spin(30);
    EXPECT_EQ(fired, firedBefore);
    EXPECT_TRUE(watch.isNull());
}

// The timer repeats every 1 ms, so a count of exactly 1 shows that releasing it inside its own
// timeout stops any further firing. The lambda captures slot by reference, so the call empties the
// same variable the test checks.
TEST_F(QVTimerTest, ReleasedFromItsOwnTimeout) {
    int fired = 0;
    QTimer *slot = new QTimer;
    QPointer<QTimer> watch(slot);
    QObject::connect(slot, &QTimer::timeout, [&] {
        ++fired;
        QVTimer::stopAndReleaseTimer(&slot);
    });
    slot->start(1);
    spin(30);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(slot, nullptr);
    EXPECT_TRUE(watch.isNull());
}

// The timer belongs to the main thread but is released from a worker. The slot is empty as soon as
// the worker joins, while deletion is checked only after the main loop has turned.
TEST_F(QVTimerTest, ReleasedFromAnotherThread) {
    int fired = 0;
    std::atomic<QTimer *> slot{startRepeating(&fired)};
    QPointer<QTimer> watch(slot.load());
    std::thread([&] { QVTimer::stopAndReleaseTimer(slot); }).join();
    EXPECT_EQ(slot.load(), nullptr);
    spin(20);
    EXPECT_TRUE(watch.isNull());
    const int firedAfter = fired;
    spin(20);
    EXPECT_EQ(fired, firedAfter);
}

// Every slot form accepts emptiness: a null pointer, a pointer to a null pointer, a null pointer
// to a pointer, and an empty atomic. Each call leaves the slot null.
TEST_F(QVTimerTest, EmptySlotStaysEmpty) {
    QTimer *slot = nullptr;
    std::atomic<QTimer *> shared{nullptr};
    QVTimer::stopAndReleaseTimer(slot);
    QVTimer::stopAndReleaseTimer(&slot);
    QVTimer::stopAndReleaseTimer(static_cast<QTimer **>(nullptr));
    QVTimer::stopAndReleaseTimer(shared);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(shared.load(), nullptr);
}

} // namespace

// The QCoreApplication must exist before any test, because the timers and processEvents need it.
int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
