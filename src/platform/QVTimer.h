// Stopping and releasing the engine's timers, which live on the main thread but
// are also stopped from the engine's operation queue.
#pragma once

#include <QTimer>

#include <atomic>

namespace sentrel::platform {

class QVTimer {
public:
    // Empties the slot, then stops the timer and deletes it once control returns
    // to the timer's own event loop (it may be inside its own timeout right now).
    // From another thread both happen on the timer's thread, where Qt requires
    // them. An empty slot stays empty.
    static void stopAndReleaseTimer(QTimer **slot);
    static void stopAndReleaseTimer(QTimer *&slot);
    // For slots shared by two threads: taking the timer out is atomic, so only one
    // caller ever releases it.
    static void stopAndReleaseTimer(std::atomic<QTimer *> &slot);

private:
    static void release(QTimer *timer);
};

} // namespace sentrel::platform
