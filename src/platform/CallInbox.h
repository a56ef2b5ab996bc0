// Runs calls posted from any thread on the thread that owns the inbox, in the
// order posted. Calls still pending when the inbox (or its parent) is destroyed
// are dropped with it.
//
// The same as QMetaObject::invokeMethod with a queued connection, except that
// the hand-off is visible to ThreadSanitizer: Qt passes posted events under a
// mutex inside libQt6Core, which is not instrumented, so every value a call
// carries would otherwise be reported as a race on the receiving thread.
#pragma once

#include <QObject>

#include <functional>

namespace sentrel::platform {

class CallInbox : public QObject {
public:
    explicit CallInbox(QObject *parent = nullptr);

    // Safe from any thread.
    void post(std::function<void()> call);

protected:
    bool event(QEvent *event) override;
};

} // namespace sentrel::platform
