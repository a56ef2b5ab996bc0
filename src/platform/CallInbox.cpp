/*
 * Wraps each posted call in a private event type and hands it to Qt's event queue for this object,
 * and event() unwraps and runs it on the receiving thread. Under ThreadSanitizer, a release on the
 * event's address before posting pairs with an acquire on arrival, so the sanitizer sees the
 * hand-off.
 */
#include "platform/CallInbox.h"

#include <QCoreApplication>
#include <QEvent>

#if defined(__SANITIZE_THREAD__)
#define SENTREL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SENTREL_TSAN 1
#endif
#endif

#ifdef SENTREL_TSAN
extern "C" void __tsan_acquire(void *address);
extern "C" void __tsan_release(void *address);
#endif

namespace sentrel::platform {

namespace {

// One event type number, registered once and shared by every inbox, by which event() tells posted
// calls from other events.
const QEvent::Type kCallEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class CallEvent : public QEvent {
public:
    explicit CallEvent(std::function<void()> call) : QEvent(kCallEvent), call_(std::move(call)) {}
    std::function<void()> call_;
};

} // namespace

CallInbox::CallInbox(QObject *parent) : QObject(parent) {}

void CallInbox::post(std::function<void()> call) {
    auto *event = new CallEvent(std::move(call));
#ifdef SENTREL_TSAN
    // Must precede postEvent: once posted, the receiving thread may run and delete the event.
    __tsan_release(event);
#endif
    QCoreApplication::postEvent(this, event);
}

bool CallInbox::event(QEvent *event) {
#ifdef SENTREL_TSAN
    // Before anything of the event is read; harmless for events not posted
    // by post().
    __tsan_acquire(event);
#endif
    // Events that are not posted calls get QObject's usual handling.
    if (event->type() != kCallEvent) return QObject::event(event);
    auto *call = static_cast<CallEvent *>(event);
    // An empty function is skipped, since calling it would throw; the event counts as handled
    // either way.
    if (call->call_) call->call_();
    return true;
}

} // namespace sentrel::platform
