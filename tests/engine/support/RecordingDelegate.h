// An engine delegate for tests: records every report in order, lets a test react
// to each one (answer a fingerprint question, type credentials) and wait for them
// while the Qt event loop runs.
#pragma once

#include <QString>
#include <QVariant>

#include <functional>
#include <vector>

#include "engine/QVEngineDelegate.h"

namespace enginetest {

struct EngineEvent {
    enum Kind { State, Fingerprint, Notification, Failure } kind = State;
    int state = 0;
    QVariant data;
    QString fingerprint;
    QString cn;
    bool changed = false;
    QString message;
    sentrel::ConnectionFailure failure;
};

class RecordingDelegate : public sentrel::QVEngineDelegate {
public:
    void verifyFingerprint(const QString &fingerprint, const QString &cn, bool changed) override;
    void handleState(int state, const QVariant &data) override;
    void notifyUser(const QString &message, int image, const QVariant &clickContext) override;
    void connectionFailed(const sentrel::ConnectionFailure &failure) override;

    // Called after each event is recorded.
    std::function<void(const EngineEvent &)> onEvent;

    const std::vector<EngineEvent> &events() const { return events_; }
    std::vector<int> states() const;
    size_t count(int state) const;
    size_t fingerprintRequests() const;
    std::vector<sentrel::ConnectionFailure> failures() const;
    void clear() { events_.clear(); }

private:
    std::vector<EngineEvent> events_;
};

// Runs the Qt event loop until the condition holds or the deadline passes.
bool waitUntil(const std::function<bool()> &condition, int milliseconds = 20000);

// Runs the Qt event loop for that long.
void spin(int milliseconds);

} // namespace enginetest
