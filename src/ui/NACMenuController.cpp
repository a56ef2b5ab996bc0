#include "ui/NACMenuController.h"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include <unistd.h>

#include <cstdio>

#include "engine/Engine.h"
#include "engine/EngineConstants.h"
#include "engine/ServerConfiguration.h"
#include "log/DebuggingMessages.h"
#include "platform/Directories.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"
#include "ui/AboutController.h"
#include "ui/FingerprintController.h"
#include "ui/PasswordAuthController.h"
#include "ui/PreferenceController.h"
#include "ui/StatusImages.h"
#include "ui/TemplateDatabase.h"
#include "ui/UserNotifier.h"

namespace sentrel {

namespace {

// The connecting animation's next frame. Never reset, so each animation goes
// on from the frame where the last one stopped.
int g_iconIndex = 0;
constexpr int kAnimationFrames = 3;

const QString kNotificationTitle = QStringLiteral("Quorvin Sentrel");

// While no tray is there, it is also looked for on a timer, for a tray whose
// arrival neither the display nor the bus announces: first after a second, then
// ever less often, at most once a minute.
constexpr int kTrayRecheckFirstMs = 1000;
constexpr int kTrayRecheckMaxMs = 60000;

const QString kStatusNotifierWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

} // namespace

NACMenuController::NACMenuController(QObject *parent) : QObject(parent) {
    SENTREL_LOG("%s", qUtf8Printable(QCoreApplication::applicationName()));
    SENTREL_LOG("%s", qUtf8Printable(QCoreApplication::applicationFilePath()));
    engineFactory_ = [] { return std::make_unique<Engine>(); };
    awakeFromNib();
}

NACMenuController::~NACMenuController() {
    stopTimer(animationTimer_);
    stopTimer(reshowTimer_);
    stopTimer(trayTimer_);
    stopTimer(trayGraceTimer_);
    if (engine_) engine_->setDelegate(nullptr);
    delete passAuthController_.data();
    delete fingerPrintController_.data();
    delete aboutController_.data();
    preferenceController_.reset();
    serverConfiguration_.reset();
    // The engine's destruction lets the queued logout run to its end.
    engine_.reset();
    delete statusItem_;
    delete statusMenu_;
}

int NACMenuController::iconIndex() {
    return g_iconIndex;
}

void NACMenuController::awakeFromNib() {
    buildMenu();
    statusItem_ = new QSystemTrayIcon(this);
    statusIcons_ = StatusImages::load();
    setStatusImage(StatusImages::kDisconnected);
    statusItem_->setContextMenu(statusMenu_);
    statusItem_->setToolTip(QStringLiteral("Status: Disconnected\nServer: ..."));
    statusLineItem_->setText(QStringLiteral("Status: Disconnected"));
    statusLineItem_->setToolTip(QStringLiteral("Server: ..."));
    disconnectItem_->setVisible(false);
    notifier_ = new UserNotifier(statusItem_, this);
    // Most trays open the menu on the right button only; the left one is what
    // users try first.
    QObject::connect(statusItem_, &QSystemTrayIcon::activated, this,
                     [this](QSystemTrayIcon::ActivationReason r) {
                         if (r == QSystemTrayIcon::Trigger) statusMenu_->popup(QCursor::pos());
                     });
}

void NACMenuController::buildMenu() {
    statusMenu_ = new QMenu();
    statusMenu_->setToolTipsVisible(true);
    statusMenu_->setAccessibleName(QStringLiteral("Sentrel"));
    QAction *heading = statusMenu_->addAction(QStringLiteral("Quorvin Sentrel"));
    heading->setEnabled(false);
    connectItem_ = statusMenu_->addAction(tr("Connect"), this, [this] { connectAction(); });
    disconnectItem_ = statusMenu_->addAction(tr("Disconnect"), this, [this] { disconnectAction(); });
    statusLineItem_ = statusMenu_->addAction(QString());
    statusLineItem_->setEnabled(false);
    statusMenu_->addSeparator();
    preferencesItem_ = statusMenu_->addAction(tr("Preferences…"), this, [this] { openPrefsWindow(); });
    aboutItem_ = statusMenu_->addAction(tr("About Sentrel"), this, [this] { openAboutWindow(); });
    statusMenu_->addSeparator();
    quitItem_ = statusMenu_->addAction(tr("Quit"), this, [this] { quitAction(); });
}

void NACMenuController::setStatusImage(int slot) {
    if (slot < 0 || slot >= statusIcons_.size()) return;
    statusImageSlot_ = slot;
    statusItem_->setIcon(statusIcons_.at(slot));
}

void NACMenuController::setStatusTexts(const QString &tooltip, const QString &statusTitle) {
    statusItem_->setToolTip(tooltip);
    statusLineItem_->setText(statusTitle);
}

void NACMenuController::applicationDidFinishLaunching() {
    SENTREL_LOG("applicationDidFinishLaunching %s", "");
    PreferenceController::initializeDefaults();
    firstTimeConfiguration();
    adoptEngine(engineFactory_());
    applyPreferences(std::nullopt);
    if (const QString missing = serverConfiguration_->missingServerText(); !missing.isEmpty())
        notifier_->deliver(kNotificationTitle, missing);
    engine_->initialize(true);
    toggleDisconnected();
    preferencesObserver_ = platform::ScopedObserver(
        kPreferencesUpdatedNotification, [this](const QVariant &object) { applyPreferences(object); });
    resetObserver_ =
        platform::ScopedObserver(kResetToDefaults, [this](const QVariant &) { resetSettings(); });
    connectAction();
    SENTREL_LOG("leaving");
}

void NACMenuController::adoptEngine(std::unique_ptr<Engine> engine) {
    serverConfiguration_.reset();
    engine_ = std::move(engine);
    if (!engine_) return;
    engine_->setDelegate(this);
    serverConfiguration_ = std::make_unique<ServerConfiguration>(*engine_, platform::Settings::standard());
}

void NACMenuController::firstTimeConfiguration() {
    PreferenceController::registerLoginItemForBasename(PreferenceController::appBasename(),
                                                       PreferenceController::appFullPath());
    platform::DirectoryError error;
    const QString dir = platform::findOrCreateDirectory(platform::kApplicationSupportDirectory,
                                                        platform::kUserDomainMask, ApplicationName, &error);
    if (dir.isEmpty()) {
        SENTREL_LOG("Unable to find or create application support directory:\n%s",
                    qUtf8Printable(error.description));
        return;
    }
    const QString target = dir + QLatin1Char('/') + kDatabaseFile;
    if (QFileInfo::exists(target)) return;
    const QString source = templateDatabase_.isNull() ? TemplateDatabase::locate() : templateDatabase_;
    QString problem;
    if (!TemplateDatabase::copy(source, target, &problem))
        SENTREL_LOG("Unable to copy db file:\n%s", qUtf8Printable(problem));
}

bool NACMenuController::applicationShouldTerminate() {
    SENTREL_LOG("applicationShouldTerminate %s", qUtf8Printable(QCoreApplication::applicationName()));
    if (terminating_) return true;
    terminating_ = true;
    preferencesObserver_ = platform::ScopedObserver();
    resetObserver_ = platform::ScopedObserver();
    // From here on the engine queues nothing but the logout.
    if (engine_) engine_->stopForGood();
    disconnectAction();
    if (engine_) engine_->setDelegate(nullptr);
    return true;
}

void NACMenuController::applicationWillTerminate() {
    SENTREL_LOG("applicationWillTerminate %s", qUtf8Printable(QCoreApplication::applicationName()));
}

void NACMenuController::quitAction() {
    if (applicationShouldTerminate()) QCoreApplication::quit();
}

void NACMenuController::connectAction() {
    notifier_->removeAllDelivered();
    toggleConnecting(true);
    if (engine_) engine_->run();
}

void NACMenuController::disconnectAction() {
    notifier_->removeAllDelivered();
    SENTREL_LOG("disconnectAction, called.");
    if (engine_) engine_->stop();
    toggleDisconnected();
}

void NACMenuController::openAboutWindow() {
    SENTREL_LOG("Opening about window");
    if (!aboutController_) aboutController_ = new AboutController();
    aboutController_->showDialog();
}

void NACMenuController::openPrefsWindow() {
    SENTREL_LOG("opening prefs");
    if (!preferenceController_) preferenceController_ = std::make_unique<PreferenceController>();
    preferenceController_->showDialog();
}

void NACMenuController::applyPreferences(const std::optional<QVariant> &notificationObject) {
    if (!serverConfiguration_) return;
    serverConfiguration_->applyPreferences(
        notificationObject ? std::optional<bool>(notificationObject->toBool()) : std::nullopt);
}

void NACMenuController::resetSettings() {
    if (engine_) engine_->resetToDefaults();
}

void NACMenuController::handleServerConfiguration() {
    if (serverConfiguration_) serverConfiguration_->handleServerConfiguration();
}

void NACMenuController::handleState(int state, const QVariant &data) {
    SENTREL_LOG("Called with state %d", state);
    switch (state) {
    case kQVStateNone:
        break;
    case kQVStateNeedCredentials:
        displayAuthDialog(data.toBool());
        break;
    case kQVStateAuthenticated:
        closeAuthDialog();
        break;
    case kQVStateWrongCredentials:
        if (!passAuthController_) displayAuthDialog(data.toBool());
        authenticationFailed();
        break;
    case kQVStateConnecting:
        toggleConnecting(data.toBool());
        break;
    case kQVStateConnected:
        toggleConnected();
        break;
    case kQVStateDisconnected:
        toggleDisconnected();
        break;
    default:
        SENTREL_LOG("unkown NAC state %d", state);
        break;
    }
}

QString NACMenuController::serverText() const {
    return engine_ ? engine_->getHost() : QStringLiteral("N/A");
}

void NACMenuController::toggleConnecting(bool animate) {
    stopTimer(animationTimer_);
    if (animate) {
        animationTimer_ = new QTimer(this);
        QObject::connect(animationTimer_, &QTimer::timeout, this, &NACMenuController::animationHandler);
        animationTimer_->start(kAnimationIntervalMs);
    }
    setStatusTexts(QStringLiteral("Connecting\nServer: %1").arg(serverText()),
                   QStringLiteral("Status: Connecting"));
    connectItem_->setVisible(false);
    disconnectItem_->setVisible(true);
}

void NACMenuController::toggleConnected() {
    stopTimer(animationTimer_);
    setStatusImage(StatusImages::kConnected);
    setStatusTexts(QStringLiteral("Connected\nServer:  %1").arg(serverText()),
                   QStringLiteral("Status: Connected"));
    connectItem_->setVisible(false);
    disconnectItem_->setVisible(true);
}

void NACMenuController::toggleDisconnected() {
    stopTimer(animationTimer_);
    setStatusImage(StatusImages::kDisconnected);
    setStatusTexts(QStringLiteral("Disconnected\nServer: %1").arg(serverText()),
                   QStringLiteral("Status: Disconnected"));
    connectItem_->setVisible(true);
    disconnectItem_->setVisible(false);
    if (passAuthController_) closeAuthDialog();
}

void NACMenuController::animationHandler() {
    if (animationTimer_ == nullptr) return;
    setStatusImage(g_iconIndex);
    g_iconIndex = (g_iconIndex + 1) % kAnimationFrames;
}

void NACMenuController::stopTimer(QTimer *&timer) {
    if (timer == nullptr) return;
    timer->stop();
    timer->deleteLater();
    timer = nullptr;
}

void NACMenuController::startReshowTimer(QObject *dialog) {
    stopTimer(reshowTimer_);
    reshowTimer_ = new QTimer(this);
    reshowDialog_ = dialog;
    QObject::connect(reshowTimer_, &QTimer::timeout, this, &NACMenuController::reshowHandler);
    reshowTimer_->start(kReshowIntervalMs);
}

void NACMenuController::stopReshowTimerOf(QObject *dialog) {
    // One slot serves both dialogs: when the one that owns it is answered while
    // the other still waits, the waiting one takes the slot over.
    if (reshowTimer_ != nullptr && reshowDialog_ != nullptr && reshowDialog_ != dialog) return;
    stopTimer(reshowTimer_);
    reshowDialog_ = nullptr;
    QObject *waiting = nullptr;
    if (passAuthController_ && passAuthController_ != dialog) waiting = passAuthController_;
    if (fingerPrintController_ && fingerPrintController_ != dialog) waiting = fingerPrintController_;
    if (waiting) startReshowTimer(waiting);
}

void NACMenuController::reshowHandler() {
    if (reshowTimer_ == nullptr) return;
    if (auto *auth = qobject_cast<PasswordAuthController *>(reshowDialog_)) {
        auth->showDialog();
    } else if (auto *fingerprint = qobject_cast<FingerprintController *>(reshowDialog_)) {
        fingerprint->showDialog();
    }
}

void NACMenuController::displayAuthDialog(bool savePasswordEnabled) {
    SENTREL_LOG("displaying PasswordAuthController");
    if (!passAuthController_) passAuthController_ = new PasswordAuthController();
    passAuthController_->setSavePasswordEnabled(savePasswordEnabled);
    passAuthController_->setAuthDelegate(this);
    passAuthController_->showDialog();
    startReshowTimer(passAuthController_);
}

void NACMenuController::closeAuthDialog() {
    SENTREL_LOG("closing PasswordAuthController");
    PasswordAuthController *dialog = passAuthController_;
    passAuthController_ = nullptr;
    stopReshowTimerOf(dialog);
    if (dialog == nullptr) return;
    dialog->setAuthDelegate(nullptr);
    dialog->close();
    // Possibly inside the dialog's own button handler right now.
    dialog->deleteLater();
}

void NACMenuController::authenticationFailed() {
    if (passAuthController_) passAuthController_->faildAuthentication();
}

void NACMenuController::authCtrl(PasswordAuthController *, const QString &username,
                                 platform::SecretText password, bool save) {
    if (username.isNull()) {
        closeAuthDialog();
        handleState(kQVStateDisconnected, QVariant());
        return;
    }
    if (engine_) engine_->useUsername(username, std::move(password), save);
}

void NACMenuController::verifyFingerprint(const QString &fingerprint, const QString &cn,
                                          bool fingerprintChanged) {
    if (!fingerPrintController_)
        fingerPrintController_ = new FingerprintController(engine_ ? engine_->host() : QString(), fingerprint,
                                                           cn, fingerprintChanged);
    fingerPrintController_->setFpDelegate(this);
    fingerPrintController_->showDialog();
    startReshowTimer(fingerPrintController_);
}

void NACMenuController::fpCtrl(FingerprintController *controller, int response, const QString &fingerprint,
                               const QString &cn) {
    FingerprintController *dialog = controller ? controller : fingerPrintController_.data();
    if (dialog == fingerPrintController_) fingerPrintController_ = nullptr;
    stopReshowTimerOf(dialog);
    if (engine_) engine_->verifyResponse(response, fingerprint, cn);
    if (response == 0) handleState(kQVStateDisconnected, QVariant());
    if (dialog == nullptr) return;
    dialog->setFpDelegate(nullptr);
    dialog->hide();
    dialog->deleteLater();
}

void NACMenuController::notifyUser(const QString &message, int, const QVariant &) {
    notifier_->deliver(kNotificationTitle, message);
}

void NACMenuController::watchSystemTray(int graceMs) {
    statusItem_->show();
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

void NACMenuController::connectTrayAnnouncements() {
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
                         &NACMenuController::systemTrayChanged);
    }
    trayTimer_ = new QTimer(this);
    trayTimer_->setSingleShot(true);
    QObject::connect(trayTimer_, &QTimer::timeout, this, [this] {
        trayRecheckMs_ = qMin(trayRecheckMs_ * 2, kTrayRecheckMaxMs);
        checkSystemTray();
    });
}

void NACMenuController::systemTrayChanged() {
    checkSystemTray();
}

int NACMenuController::trayRecheckInterval() const {
    return trayTimer_ != nullptr && trayTimer_->isActive() ? trayTimer_->interval() : 0;
}

void NACMenuController::checkSystemTray() {
    const bool available = trayAvailable_ ? trayAvailable_() : QSystemTrayIcon::isSystemTrayAvailable();
    if (available) {
        if (trayMissingReported_ && !trayWasAvailable_) {
            SENTREL_LOG("A system tray is available now; showing the status icon");
            // Registers the icon afresh with the tray that just appeared.
            statusItem_->hide();
            statusItem_->show();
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

void NACMenuController::scheduleTrayRecheck(bool missing) {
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

void NACMenuController::reportMissingTray() {
    trayMissingReported_ = true;
    SENTREL_LOG("No system tray is available: the status icon cannot be shown yet");
    notifier_->deliver(kNotificationTitle,
                       tr("Sentrel is running, but this desktop shows no system tray for its status icon. "
                          "The icon appears as soon as a tray is available."));
    if (isatty(STDERR_FILENO) == 1)
        std::fprintf(stderr,
                     "sentrel: no system tray is available; the status icon appears once there is one.\n"
                     "sentrel: on a desktop without a tray, `sentrel --terminal` runs the agent in this "
                     "terminal instead.\n");
}

} // namespace sentrel
