#include "platform/QVTimer.h"

#include <QMetaObject>
#include <QThread>

namespace sentrel::platform {

void QVTimer::stopAndReleaseTimer(QTimer **slot) {
    if (!slot) return;
    QTimer *timer = *slot;
    *slot = nullptr;
    release(timer);
}

void QVTimer::stopAndReleaseTimer(QTimer *&slot) {
    stopAndReleaseTimer(&slot);
}

void QVTimer::stopAndReleaseTimer(std::atomic<QTimer *> &slot) {
    release(slot.exchange(nullptr));
}

void QVTimer::release(QTimer *timer) {
    if (!timer) return;
    if (timer->thread() == QThread::currentThread()) {
        timer->stop();
    } else {
        // Qt refuses to stop a timer from a thread other than its own.
        QMetaObject::invokeMethod(timer, &QTimer::stop, Qt::QueuedConnection);
    }
    timer->deleteLater();
}

} // namespace sentrel::platform
