// The engine's three timers. They live on the main thread; the queue cancels
// them through their slot's generation and asks for new ones by posting.
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <climits>

#include "ccc/ccc.h"
#include "engine/Engine.h"
#include "log/DebuggingMessages.h"
#include "platform/QVTimer.h"

namespace sentrel {

namespace {

bool onMainThread(const QObject *engine) {
    return QThread::currentThread() == engine->thread();
}

} // namespace

void Engine::cancelTimer(TimerSlot &slot) {
    const uint64_t cancelled = ++slot.generation;
    auto release = [&slot, cancelled] {
        // A timer created after this cancellation belongs to a later generation
        // and stays.
        if (slot.timer != nullptr && slot.timerGeneration < cancelled) {
            platform::QVTimer::stopAndReleaseTimer(slot.timer);
        }
    };
    if (onMainThread(this)) {
        release();
        return;
    }
    postToMain(release);
}

bool Engine::timerIsCurrent(const TimerSlot &slot) const {
    return slot.timer != nullptr && slot.timerGeneration == slot.generation.load();
}

double Engine::timerSeconds(const TimerSlot &slot) {
    if (slot.timer == nullptr || !slot.timer->isActive()) return -1;
    return slot.timer->interval() / 1000.0;
}

double Engine::keepaliveTimerSeconds() const {
    return timerSeconds(keepaliveTimer_);
}
double Engine::reauthTimerSeconds() const {
    return timerSeconds(reauthTimer_);
}
double Engine::reconnectTimerSeconds() const {
    return timerSeconds(reconnectTimer_);
}

double Engine::secondsUntilReconnect() const {
    if (!timerIsCurrent(reconnectTimer_) || !reconnectTimer_.timer->isActive()) return -1;
    return std::max(0, reconnectTimer_.timer->remainingTime()) / 1000.0;
}

void Engine::createTimer(TimerSlot &slot, double seconds, void (Engine::*handler)(), uint64_t mark) {
    platform::QVTimer::stopAndReleaseTimer(slot.timer);
    slot.timerGeneration = slot.generation.load();
    slot.mark = mark;
    auto *timer = new QTimer(this);
    // A timer cannot wait longer than INT_MAX milliseconds (about 24 days).
    const double milliseconds = std::min(seconds * 1000.0, double(INT_MAX));
    timer->setInterval(int(milliseconds));
    timer->setSingleShot(false);
    QObject::connect(timer, &QTimer::timeout, this, handler);
    timer->start();
    slot.timer = timer;
}

void Engine::scheduleReconnect() {
    SENTREL_LOG("Schedule reconnectTimer with callback reConnectHandler, interval %.2f, repeat: YES",
                reconnectInterval_);
    createTimer(reconnectTimer_, reconnectInterval_, &Engine::reConnectHandler, currentMark());
}

void Engine::postScheduleReconnect(uint64_t mark) {
    // A stop between this request and its turn on the main thread wins: the
    // user's disconnect is not undone by a reconnect asked for earlier.
    const uint64_t generation = reconnectTimer_.generation.load();
    postToMain([this, generation, mark] {
        if (reconnectTimer_.generation.load() != generation || stoppedSince(mark)) return;
        SENTREL_LOG("Schedule reconnectTimer with callback reConnectHandler, interval %.2f, repeat: YES",
                    reconnectInterval_);
        createTimer(reconnectTimer_, reconnectInterval_, &Engine::reConnectHandler, mark);
    });
}

Engine::TimerIntervals Engine::currentTimerIntervals() const {
    TimerIntervals intervals;
    ccc_session *s = session();
    const ccc_nac_configuration *configuration = s ? ccc_nac_configurations(s) : nullptr;
    if (configuration == nullptr) return intervals;
    intervals.haveSession = true;
    intervals.keepaliveInterval = configuration->keepalive_interval;
    intervals.keepaliveDuration = configuration->keepalive_duration;
    intervals.reauthInterval = configuration->reauth_interval;
    intervals.reauthDuration = configuration->reauth_duration;
    return intervals;
}

// On the queue: the intervals are read here, where the session lives, and
// handed to the main thread as a copy.
void Engine::postSchedulekeepaliveAndReauth(uint64_t mark) {
    const uint64_t keepalive = keepaliveTimer_.generation.load();
    const uint64_t reauth = reauthTimer_.generation.load();
    const TimerIntervals intervals = currentTimerIntervals();
    postToMain([this, keepalive, reauth, intervals, mark] {
        if (keepaliveTimer_.generation.load() == keepalive && reauthTimer_.generation.load() == reauth &&
            !stoppedSince(mark))
            schedulekeepaliveAndReauth(intervals, mark);
    });
}

void Engine::schedulekeepaliveAndReauth() {
    if (isOnQueue()) {
        postSchedulekeepaliveAndReauth(currentMark());
        return;
    }
    // The main thread never reads the session: a queued exchange may be
    // rewriting its configuration or destroying it right now.
    queueFlow("schedulekeepaliveAndReauth", [this] { postSchedulekeepaliveAndReauth(currentMark()); });
}

void Engine::schedulekeepaliveAndReauth(const TimerIntervals &intervals, uint64_t mark) {
    SENTREL_LOG("Called");
    if (!intervals.haveSession) {
        SENTREL_LOG("ccc_nac is null!!!");
        return;
    }
    cancelTimer(keepaliveTimer_);
    cancelTimer(reauthTimer_);

    // Widened before subtracting: a PDP that sends extreme values must not
    // overflow into a tiny period.
    const int64_t keepalive = int64_t(intervals.keepaliveInterval) - int64_t(intervals.keepaliveDuration);
    if (keepalive < 1000) {
        SENTREL_LOG("send keep alive interval is <= 0");
    } else {
        const double period = double(keepalive / 1000);
        SENTREL_LOG("Schedule keepaliveTimer with callback keepaliveHandler, interval %.2f, repeat: YES",
                    period);
        createTimer(keepaliveTimer_, period, &Engine::keepaliveHandler, mark);
    }

    const int64_t reauth = int64_t(intervals.reauthInterval) - int64_t(intervals.reauthDuration);
    if (reauth < 1000) {
        SENTREL_LOG("reauthenticate interval is <= 0");
    } else {
        const double period = double(reauth / 1000);
        SENTREL_LOG("Schedule reauthTimer with callback reauthHandler, interval %.2f, repeat: YES", period);
        createTimer(reauthTimer_, period, &Engine::reauthHandler, mark);
    }
}

void Engine::keepaliveHandler() {
    if (!timerIsCurrent(keepaliveTimer_)) return;
    queueFlow(
        "send_keepalive", [this] { send_keepalive(); }, keepaliveTimer_.mark);
}

void Engine::reauthHandler() {
    if (!timerIsCurrent(reauthTimer_)) return;
    queueFlow(
        "reauthenticate", [this] { reauthenticate(); }, reauthTimer_.mark);
}

void Engine::reConnectHandler() {
    if (!timerIsCurrent(reconnectTimer_)) return;
    SENTREL_LOG("Deschedule reconnectTimer");
    cancelTimer(reconnectTimer_);
    queueFlow(
        "reconnect", [this] { restart(currentMark()); }, reconnectTimer_.mark);
}

} // namespace sentrel
