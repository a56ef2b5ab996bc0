// User notifications titled "Quorvin Sentrel": shown through the status icon
// while a system tray shows it, otherwise sent straight to the desktop's
// notification service (org.freedesktop.Notifications on the session bus), so
// that they reach the user also without a tray.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QSystemTrayIcon;

namespace sentrel {

class UserNotifier : public QObject {
    Q_OBJECT

public:
    // icon may be null: then every notification goes to the notification service.
    explicit UserNotifier(QSystemTrayIcon *icon, QObject *parent = nullptr);

    // Delivers one notification with the desktop's default sound.
    void deliver(const QString &title, const QString &message);
    // Withdraws what this notifier sent to the notification service and is
    // still shown. A status-icon message cannot be withdrawn; it times out.
    void removeAllDelivered();

    // Test seam: whether the status icon is shown in a tray now.
    void setTrayShown(std::function<bool()> trayShown) { trayShown_ = std::move(trayShown); }

    enum class Route { StatusIcon, NotificationService };
    // Where the last notification went.
    Route lastRoute() const { return lastRoute_; }

signals:
    // Every notification as it goes out, whichever way it goes.
    void delivering(const QString &message);
    // The notification service could not be reached (no session bus, no
    // service); the message was logged instead.
    void deliveryFailed(const QString &message);

private:
    bool trayShown() const;
    void sendToService(const QString &title, const QString &message);
    void queryCapabilities();

    QPointer<QSystemTrayIcon> icon_;
    std::function<bool()> trayShown_;
    Route lastRoute_ = Route::StatusIcon;
    // Servers that render markup in the body get the message escaped: it may
    // carry a PDP's error text, which must not turn into links or images.
    bool bodyMarkup_ = true;
    QList<uint> delivered_;
};

} // namespace sentrel
