/*
 * Implements the recording delegate and the two event-loop helpers. Each delegate callback builds
 * an EngineEvent, appends it to events_ and then calls onEvent, so a handler sees the event
 * already recorded and can answer the engine from inside the report. The query methods scan
 * events_ afresh on each call, and waitUntil and spin keep the Qt event loop turning so engine
 * timers and sockets progress while a test waits.
 */
#include "RecordingDelegate.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace enginetest {

void RecordingDelegate::verifyFingerprint(const QString &fingerprint, const QString &cn, bool changed) {
    EngineEvent event;
    event.kind = EngineEvent::Fingerprint;
    event.fingerprint = fingerprint;
    event.cn = cn;
    event.changed = changed;
    events_.push_back(event);
    // onEvent gets the local copy, so a handler that re-enters the engine and makes it report
    // again, growing events_, does not invalidate the event it was handed.
    if (onEvent) onEvent(event);
}

void RecordingDelegate::handleState(int state, const QVariant &data) {
    EngineEvent event;
    event.kind = EngineEvent::State;
    event.state = state;
    event.data = data;
    events_.push_back(event);
    if (onEvent) onEvent(event);
}

// Only the message is kept; the image and click context are dropped.
void RecordingDelegate::notifyUser(const QString &message, int, const QVariant &) {
    EngineEvent event;
    event.kind = EngineEvent::Notification;
    event.message = message;
    events_.push_back(event);
    if (onEvent) onEvent(event);
}

void RecordingDelegate::connectionFailed(const sentrel::ConnectionFailure &failure) {
    EngineEvent event;
    event.kind = EngineEvent::Failure;
    event.failure = failure;
    events_.push_back(event);
    if (onEvent) onEvent(event);
}

std::vector<sentrel::ConnectionFailure> RecordingDelegate::failures() const {
    std::vector<sentrel::ConnectionFailure> result;
    for (const EngineEvent &event : events_)
        if (event.kind == EngineEvent::Failure) result.push_back(event.failure);
    return result;
}

std::vector<int> RecordingDelegate::states() const {
    std::vector<int> result;
    for (const EngineEvent &event : events_)
        if (event.kind == EngineEvent::State) result.push_back(event.state);
    return result;
}

// Goes through states(), so each call copies and scans the whole history; only state reports are
// counted.
size_t RecordingDelegate::count(int state) const {
    size_t n = 0;
    for (int s : states())
        n += s == state ? 1 : 0;
    return n;
}

size_t RecordingDelegate::fingerprintRequests() const {
    size_t n = 0;
    for (const EngineEvent &event : events_)
        n += event.kind == EngineEvent::Fingerprint ? 1 : 0;
    return n;
}

// The condition is checked before any waiting, so one that already holds returns true at once.
// Each round lets Qt process events for up to 20 ms and then sleeps 5 ms, and a further check
// follows the last round of events before false is returned.
bool waitUntil(const std::function<bool()> &condition, int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// Processes events for the whole period even when the condition a test cares about is already met,
// so late timers such as reconnects get a chance to fire.
void spin(int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

} // namespace enginetest
