#include "ui/TrayWatcher.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QTimer>

#include <unistd.h>

#include <cstdio>

#include "log/DebuggingMessages.h"
#include "ui/UserNotifier.h"

namespace sentrel {

namespace {

// While no tray is there, it is also looked for on a timer, for a tray whose
// arrival neither the display nor the bus announces: first after a second, then
// ever less often, at most once a minute.
constexpr int kTrayRecheckFirstMs = 1000;
constexpr int kTrayRecheckMaxMs = 60000;

const QString kStatusNotifierWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

} // namespace

TrayWatcher::TrayWatcher(QSystemTrayIcon *icon, UserNotifier *notifier, QObject *parent)
    : QObject(parent), icon_(icon), notifier_(notifier) {}

TrayWatcher::~TrayWatcher() {
    stopTimer(trayTimer_);
    stopTimer(trayGraceTimer_);
}

void TrayWatcher::stopTimer(QTimer *&timer) {
    if (timer == nullptr) return;
    timer->stop();
    timer->deleteLater();
    timer = nullptr;
}

void TrayWatcher::watch(int graceMs) {
    icon_->show();
    connectTrayAnnouncements();
    trayGraceOver_ = false;
    stopTimer(trayGraceTimer_);
    trayGraceTimer_ = new QTimer(this);
    trayGraceTimer_->setSingleShot(true);
    // Not a coarse timer: one that fires early would let the grace pass unnoticed.
    trayGraceTimer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(trayGraceTimer_, &QTimer::timeout, this, [this] {
        trayGraceOver_ = true;
        checkSystemTray();
    });
    trayGraceTimer_->start(graceMs);
    trayRecheckMs_ = 0;
    checkSystemTray();
}

void TrayWatcher::connectTrayAnnouncements() {
    if (trayAnnouncementsConnected_) return;
    trayAnnouncementsConnected_ = true;
    // On X11 the platform says when a tray takes or leaves the tray selection
    // of the screen (Qt's own icon window follows the same signal).
    auto *native = reinterpret_cast<QObject *>(QGuiApplication::platformNativeInterface());
    if (native != nullptr && native->metaObject()->indexOfSignal("systemTrayWindowChanged(QScreen*)") >= 0)
        QObject::connect(native, SIGNAL(systemTrayWindowChanged(QScreen *)), this, SLOT(systemTrayChanged()));
    // A StatusNotifier host registers its watcher on the session bus.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        auto *watcher = new QDBusServiceWatcher(kStatusNotifierWatcher, bus,
                                                QDBusServiceWatcher::WatchForOwnerChange, this);
        QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                         &TrayWatcher::systemTrayChanged);
    }
    trayTimer_ = new QTimer(this);
    trayTimer_->setSingleShot(true);
    QObject::connect(trayTimer_, &QTimer::timeout, this, [this] {
        trayRecheckMs_ = qMin(trayRecheckMs_ * 2, kTrayRecheckMaxMs);
        checkSystemTray();
    });
}

void TrayWatcher::systemTrayChanged() {
    checkSystemTray();
}

int TrayWatcher::recheckInterval() const {
    return trayTimer_ != nullptr && trayTimer_->isActive() ? trayTimer_->interval() : 0;
}

void TrayWatcher::checkSystemTray() {
    const bool available = trayAvailable_ ? trayAvailable_() : QSystemTrayIcon::isSystemTrayAvailable();
    if (available) {
        if (trayMissingReported_ && !trayWasAvailable_) {
            SENTREL_LOG("A system tray is available now; showing the status icon");
            // Registers the icon afresh with the tray that just appeared.
            icon_->hide();
            icon_->show();
        }
        trayWasAvailable_ = true;
        scheduleTrayRecheck(false);
        return;
    }
    if (trayWasAvailable_) {
        SENTREL_LOG("The system tray went away; the status icon returns with it");
        trayWasAvailable_ = false;
        trayMissingReported_ = true;
        trayRecheckMs_ = 0;
    } else if (!trayMissingReported_ && trayGraceOver_) {
        reportMissingTray();
    }
    scheduleTrayRecheck(true);
}

void TrayWatcher::scheduleTrayRecheck(bool missing) {
    if (trayTimer_ == nullptr) return;
    if (!missing) {
        trayTimer_->stop();
        trayRecheckMs_ = 0;
        return;
    }
    // A look prompted by an announcement leaves the pending one as it is.
    if (trayTimer_->isActive()) return;
    if (trayRecheckMs_ == 0) trayRecheckMs_ = kTrayRecheckFirstMs;
    trayTimer_->start(trayRecheckMs_);
}

void TrayWatcher::reportMissingTray() {
    trayMissingReported_ = true;
    SENTREL_LOG("No system tray is available: the status icon cannot be shown yet");
    notifier_->deliver(QStringLiteral("Quorvin Sentrel"),
                       tr("Sentrel is running, but this desktop shows no system tray for its status icon. "
                          "The icon appears as soon as a tray is available."));
    if (isatty(STDERR_FILENO) == 1)
        std::fprintf(stderr,
                     "sentrel: no system tray is available; the status icon appears once there is one.\n"
                     "sentrel: on a desktop without a tray, `sentrel --terminal` runs the agent in this "
                     "terminal instead.\n");
}

} // namespace sentrel
