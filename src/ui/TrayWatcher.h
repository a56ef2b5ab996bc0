// Watching for the system tray the status icon lives in: when none shows up
// within a grace period after the launch, the agent says so (log,
// notification, and on a terminal a hint at --terminal) and shows the icon as
// soon as one appears. The display (an XEmbed tray taking its selection) and
// the session bus (a StatusNotifier watcher taking its name) announce trays
// that come and go; only while none is there is it also looked for, ever less
// often. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

class QSystemTrayIcon;
class QTimer;

namespace sentrel {

class UserNotifier;

class TrayWatcher : public QObject {
    Q_OBJECT

public:
    // Neither is owned; both outlive the watcher (its parent owns them).
    TrayWatcher(QSystemTrayIcon *icon, UserNotifier *notifier, QObject *parent = nullptr);
    ~TrayWatcher() override;

    // Shows the icon and starts watching; a missing tray is reported once
    // graceMs have passed without one.
    void watch(int graceMs);
    // Test seam: whether a tray is there now.
    void setTrayAvailableCheck(std::function<bool()> check) { trayAvailable_ = std::move(check); }
    bool trayMissingReported() const { return trayMissingReported_; }
    bool trayAvailable() const { return trayWasAvailable_; }
    // Milliseconds until the tray is looked for again while it is missing; 0
    // while none is due.
    int recheckInterval() const;

public slots:
    // Looks at the system tray again: a tray came or went.
    void systemTrayChanged();

private:
    void connectTrayAnnouncements();
    void checkSystemTray();
    void scheduleTrayRecheck(bool missing);
    void reportMissingTray();
    void stopTimer(QTimer *&timer);

    QPointer<QSystemTrayIcon> icon_;
    UserNotifier *notifier_;
    QTimer *trayTimer_ = nullptr;
    QTimer *trayGraceTimer_ = nullptr;
    int trayRecheckMs_ = 0;
    bool trayAnnouncementsConnected_ = false;
    std::function<bool()> trayAvailable_;
    bool trayMissingReported_ = false;
    bool trayWasAvailable_ = false;
    bool trayGraceOver_ = false;
};

} // namespace sentrel
