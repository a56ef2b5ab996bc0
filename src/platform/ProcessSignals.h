// Turns SIGINT, SIGTERM and SIGHUP into a Qt signal on the event loop, so that a
// Ctrl-C, a kill or the end of the session logs out cleanly instead of killing
// the process mid-exchange; and SIGUSR1 into the user's request to be asked
// again about a rejected certificate. Both front ends use it.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace sentrel::platform {

class ProcessSignals : public QObject {
    Q_OBJECT

public:
    // Only one instance may exist at a time: the handlers write to its pipe.
    explicit ProcessSignals(QObject *parent = nullptr);
    ~ProcessSignals() override;

signals:
    void quitRequested();
    void askAgainRequested();

private:
    void drain();

    int fds_[2] = {-1, -1};
    QSocketNotifier *notifier_ = nullptr;
};

} // namespace sentrel::platform
