/*
 * Queues callables onto the application object's thread through Qt's queued invocation, and drops
 * them with a diagnostic when no application object exists.
 */
#include "platform/MainThread.h"

#include "platform/Diagnostics.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace sentrel::platform {

void postToMainThread(std::function<void()> call) {
    if (!call) return;
    QCoreApplication *application = QCoreApplication::instance();
    if (!application) {
        diagnostic("src/platform/MainThread", __LINE__, __func__, "No application object; call dropped");
        return;
    }
    // QueuedConnection defers the call to the event loop even when posting from the main thread
    // itself, so the caller never runs it inline.
    QMetaObject::invokeMethod(application, std::move(call), Qt::QueuedConnection);
}

} // namespace sentrel::platform
