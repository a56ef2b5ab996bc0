/*
 * Delivers user notifications by one of two routes: showMessage on the status icon while trayShown
 * reports it in an available tray, or otherwise an asynchronous Notify call to the freedesktop
 * notification service on the session bus. The constructor starts an asynchronous GetCapabilities
 * query whose reply sets bodyMarkup_; until that reply arrives, bodyMarkup_ stays true and bodies
 * are escaped. Ids the service returns collect in delivered_ for removeAllDelivered. A
 * service-route failure is logged and signalled through deliveryFailed.
 */
#include "ui/UserNotifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include "log/DebuggingMessages.h"

namespace sentrel {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// Let the server choose how long the notification stays.
constexpr int kServerDefaultTimeout = -1;
// Ten seconds for a status-icon message; the service route leaves the time-out to the server.
constexpr int kTrayMessageMs = 10000;

// Whether Qt shows the status icon through a StatusNotifier host (and so its
// messages through the notification service) rather than an XEmbed tray.
bool statusNotifierHost() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // bus.interface() can be null. On an error reply, value() gives false, which counts as an
    // XEmbed tray.
    return bus.isConnected() && bus.interface() &&
           bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")).value();
}

} // namespace

UserNotifier::UserNotifier(QSystemTrayIcon *icon, QObject *parent) : QObject(parent), icon_(icon) {
    queryCapabilities();
}

bool UserNotifier::trayShown() const {
    // When set, the test seam replaces the whole visibility check.
    if (trayShown_) return trayShown_();
    return icon_ && icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void UserNotifier::deliver(const QString &title, const QString &message) {
    // Emitted before the route is chosen, so it fires on both routes, including deliveries that
    // fail later.
    emit delivering(message);
    if (icon_ && trayShown()) {
        lastRoute_ = Route::StatusIcon;
        // With a StatusNotifier host Qt hands this to the notification service
        // as it stands; escape it where that service reads markup. An XEmbed
        // tray's balloon shows plain text.
        const bool escape = bodyMarkup_ && statusNotifierHost();
        icon_->showMessage(title, escape ? message.toHtmlEscaped() : message, QSystemTrayIcon::Information,
                           kTrayMessageMs);
        return;
    }
    lastRoute_ = Route::NotificationService;
    sendToService(title, message);
}

void UserNotifier::sendToService(const QString &title, const QString &message) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        SENTREL_LOG("no session bus for the notification: %s", qUtf8Printable(message));
        emit deliveryFailed(message);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("category"), QStringLiteral("network"));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("com.quorvin.Sentrel"));
    // Notify arguments in order: application name, replaces-id 0 (a new notification), no icon,
    // summary, body, no actions, hints, expire time-out.
    call << QStringLiteral("Sentrel") << uint(0) << QString() << title
         << (bodyMarkup_ ? message.toHtmlEscaped() : message) << QStringList() << hints
         << kServerDefaultTimeout;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                     [this, message](QDBusPendingCallWatcher *w) {
                         QDBusPendingReply<uint> reply = *w;
                         w->deleteLater();
                         if (reply.isError()) {
                             SENTREL_LOG("notification service failed (%s): %s",
                                         qUtf8Printable(reply.error().message()), qUtf8Printable(message));
                             emit deliveryFailed(message);
                             return;
                         }
                         // Only ids from successful replies are kept for removeAllDelivered.
                         delivered_.append(reply.value());
                     });
}

void UserNotifier::removeAllDelivered() {
    if (delivered_.isEmpty()) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    for (uint id : std::as_const(delivered_)) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
        call << id;
        // The replies are not watched, and every id is dropped by the clear below whether its
        // close succeeded or not.
        bus.asyncCall(call);
    }
    delivered_.clear();
}

void UserNotifier::queryCapabilities() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        QDBusPendingReply<QStringList> reply = *w;
        w->deleteLater();
        // An error reply leaves bodyMarkup_ unchanged, so bodies stay escaped when the service
        // cannot be asked.
        if (!reply.isError()) bodyMarkup_ = reply.value().contains(QStringLiteral("body-markup"));
    });
}

} // namespace sentrel
