/*
 * Ties the engine to the tray: engine reports arrive through handleState, verifyFingerprint and
 * notifyUser and become the icon, tooltip, menu texts and dialogs. Dialog answers come back
 * through authCtrl and fpCtrl and go to the engine. The launch runs a fixed order (defaults, login
 * item and template database, engine, preferences, initialize, observers, connect). One reshow
 * timer is shared by the credentials and fingerprint dialogs and handed from one to the other as
 * they close. Quitting marks terminating_, which silences notifications, and lets go of the
 * engine's reports.
 */
#include "ui/NACMenuController.h"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include "agent/QuitBound.h"
#include "agent/TemplateDatabase.h"
#include "engine/Engine.h"
#include "engine/EngineConstants.h"
#include "engine/ServerConfiguration.h"
#include "log/DebuggingMessages.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"
#include "ui/AboutController.h"
#include "ui/FingerprintController.h"
#include "ui/LoginItemRegistration.h"
#include "ui/PasswordAuthController.h"
#include "ui/PreferenceController.h"
#include "ui/StatusImages.h"
#include "ui/TrayWatcher.h"
#include "ui/UserNotifier.h"

namespace sentrel {

namespace {

// The connecting animation's next frame. Never reset, so each animation goes
// on from the frame where the last one stopped.
int g_iconIndex = 0;
// The animation frame is used directly as an icon slot, so the connecting animation cycles through
// slots 0, 1 and 2.
constexpr int kAnimationFrames = 3;

const QString kNotificationTitle = QStringLiteral("Quorvin Sentrel");

} // namespace

// The default factory is set before anything else so that a test can replace it with
// setEngineFactory before applicationDidFinishLaunching calls it.
NACMenuController::NACMenuController(QObject *parent) : QObject(parent) {
    SENTREL_LOG("%s", qUtf8Printable(QCoreApplication::applicationName()));
    SENTREL_LOG("%s", qUtf8Printable(QCoreApplication::applicationFilePath()));
    engineFactory_ = [] { return std::make_unique<Engine>(); };
    awakeFromNib();
}

// Timers stop first so no timeout reaches a half-destroyed object, and the engine loses its
// delegate so its reports during teardown do not call back here. The QPointer dialogs are null if
// already deleted, and deleting null does nothing.
NACMenuController::~NACMenuController() {
    stopTimer(animationTimer_);
    stopTimer(reshowTimer_);
    if (engine_) engine_->setDelegate(nullptr);
    delete passAuthController_.data();
    delete fingerPrintController_.data();
    delete aboutController_.data();
    // The configuration and status objects are built from *engine_, so they go before the engine,
    // as adoptEngine also does.
    preferenceController_.reset();
    serverConfiguration_.reset();
    status_.reset();
    // The engine's destruction lets the queued logout run to its end.
    engine_.reset();
    delete statusItem_;
    delete statusMenu_;
}

int NACMenuController::iconIndex() {
    return g_iconIndex;
}

// buildMenu must run first: the actions it creates are used below. The icon is given a menu and
// texts here but is not shown.
void NACMenuController::awakeFromNib() {
    buildMenu();
    statusItem_ = new QSystemTrayIcon(this);
    statusIcons_ = StatusImages::load();
    setStatusImage(StatusImages::kDisconnected);
    statusItem_->setContextMenu(statusMenu_);
    stateTooltip_ = QStringLiteral("Status: Disconnected\nServer: ...");
    statusItem_->setToolTip(stateTooltip_);
    statusLineItem_->setText(QStringLiteral("Status: Disconnected"));
    statusLineItem_->setToolTip(QStringLiteral("Server: ..."));
    disconnectItem_->setVisible(false);
    notifier_ = new UserNotifier(statusItem_, this);
    trayWatcher_ = new TrayWatcher(statusItem_, notifier_, this);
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

// An out-of-range slot changes nothing; e.g. with no icons loaded every call returns early and
// statusImageSlot_ stays -1.
void NACMenuController::setStatusImage(int slot) {
    if (slot < 0 || slot >= statusIcons_.size()) return;
    statusImageSlot_ = slot;
    statusItem_->setIcon(statusIcons_.at(slot));
}

void NACMenuController::setStatusTexts(const QString &tooltip, const QString &statusTitle) {
    stateTooltip_ = tooltip;
    statusLineItem_->setText(statusTitle);
    refreshTooltip();
}

// E.g. with the state text "Connected\nServer: h" and last error "X", the icon's tooltip becomes
// "Connected\nServer: h\n\nX"; with no error the blank line is left out.
void NACMenuController::refreshTooltip() {
    // The icon's tooltip and the status line's in the menu both say why.
    const QString failure = status_ ? status_->lastErrorText() : QString();
    const QString why = failure.isEmpty() ? QString() : QStringLiteral("\n\n") + failure;
    statusItem_->setToolTip(stateTooltip_ + why);
    statusLineItem_->setToolTip(QStringLiteral("Server: ...") + why);
}

// Once quitting has begun, even failures that need the user are only logged.
void NACMenuController::tellFailure(const QString &text, bool needsUser) {
    SENTREL_LOG("%s", qUtf8Printable(text.trimmed()));
    // Only what the user must act on comes as a notification, once each; the
    // rest (a network that comes and goes) stays in the tooltip.
    if (needsUser && !terminating_) notifier_->deliver(kNotificationTitle, text.trimmed());
}

void NACMenuController::showStatusNotification() {
    notifier_->deliver(kNotificationTitle, statusLineItem_->text() + QLatin1Char('\n') +
                                               QStringLiteral("Server: %1").arg(serverText()));
}

// Defaults come first because the later steps read settings. The engine is adopted before
// applyPreferences, which returns early without a server configuration. std::nullopt selects the
// launch form of applying. The observers are only set up after the first state is shown, and
// connecting is the last step.
void NACMenuController::applicationDidFinishLaunching() {
    SENTREL_LOG("applicationDidFinishLaunching %s", "");
    PreferenceController::initializeDefaults();
    firstTimeConfiguration();
    adoptEngine(engineFactory_());
    applyPreferences(std::nullopt);
    engine_->initialize(true);
    toggleDisconnected();
    preferencesObserver_ = platform::ScopedObserver(
        kPreferencesUpdatedNotification, [this](const QVariant &object) { applyPreferences(object); });
    resetObserver_ =
        platform::ScopedObserver(kResetToDefaults, [this](const QVariant &) { resetSettings(); });
    connectAction();
    SENTREL_LOG("leaving");
}

// Objects built from the previous engine are dropped before it is replaced. A null engine leaves
// the controller with neither status nor configuration. Only the LastError property of the status
// triggers a tooltip rebuild.
void NACMenuController::adoptEngine(std::unique_ptr<Engine> engine) {
    serverConfiguration_.reset();
    status_.reset();
    engine_ = std::move(engine);
    if (!engine_) return;
    engine_->setDelegate(this);
    status_ = std::make_unique<agent::AgentStatus>(*engine_, [] {
        AskAgainHints hints;
        hints.menu = true;
        return hints;
    });
    QObject::connect(status_.get(), &agent::AgentStatus::changed, this, [this](const QStringList &properties) {
        if (properties.contains(QStringLiteral("LastError"))) refreshTooltip();
    });
    QObject::connect(status_.get(), &agent::AgentStatus::failureToTell, this,
                     [this](const ConnectionFailure &, const QString &text, bool needsUser) {
                         tellFailure(text, needsUser);
                     });
    serverConfiguration_ = std::make_unique<ServerConfiguration>(*engine_, platform::Settings::standard());
    // Why there is no server (no address set, discovery found none) is told
    // like any failure: in the tooltip, and once as a notification.
    status_->followServerConfiguration(*serverConfiguration_);
}

// Runs on every launch; both steps leave things alone when their entry or database is already
// there.
void NACMenuController::firstTimeConfiguration() {
    LoginItemRegistration::registerLoginItemForBasename(LoginItemRegistration::appBasename(),
                                                        LoginItemRegistration::appFullPath());
    TemplateDatabase::installIfMissing(templateDatabase_);
}

// A second call returns true at once, so quitting through both the menu and the application's own
// shutdown does the work once. beginQuit must come before disconnectAction so that the stop it
// triggers queues only the logout; the delegate is cleared last so nothing reported afterwards
// reaches the controller.
bool NACMenuController::applicationShouldTerminate() {
    SENTREL_LOG("applicationShouldTerminate %s", qUtf8Printable(QCoreApplication::applicationName()));
    if (terminating_) return true;
    terminating_ = true;
    // Assigning an empty observer ends the earlier one.
    preferencesObserver_ = platform::ScopedObserver();
    resetObserver_ = platform::ScopedObserver();
    // From here on the engine queues nothing but the logout.
    if (engine_) agent::beginQuit(*engine_);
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

// Old notifications are cleared, and the animated connecting state is shown before the engine
// runs, so the user sees it at once.
void NACMenuController::connectAction() {
    notifier_->removeAllDelivered();
    toggleConnecting(true);
    if (engine_) engine_->run();
}

// toggleDisconnected runs after clearLastError, so the tooltip it rebuilds reads the status as it
// is after clearing.
void NACMenuController::disconnectAction() {
    notifier_->removeAllDelivered();
    SENTREL_LOG("disconnectAction, called.");
    if (engine_) engine_->stop();
    if (status_) status_->clearLastError();
    toggleDisconnected();
}

// Created on first use and then reused; since the pointer is a QPointer, a dialog that has been
// deleted is created again.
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

// The notification's object is reduced to a bool flag; no object at all keeps the launch form.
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

// Wrong credentials open the dialog first when none is open, so that the failure has a dialog to
// be shown in. For Connecting, data says whether to animate.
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

// Any running animation is stopped first so repeated calls never leave two timers. The icon is not
// set here: the first frame appears on the first tick, kAnimationIntervalMs later, and with
// animate false the current icon stays.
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

// An open credentials dialog is closed too, since there is no login to answer any more.
void NACMenuController::toggleDisconnected() {
    stopTimer(animationTimer_);
    setStatusImage(StatusImages::kDisconnected);
    setStatusTexts(QStringLiteral("Disconnected\nServer: %1").arg(serverText()),
                   QStringLiteral("Status: Disconnected"));
    connectItem_->setVisible(true);
    disconnectItem_->setVisible(false);
    if (passAuthController_) closeAuthDialog();
}

// The guard drops a timeout that was already queued when the timer stopped. E.g. at index 2 slot 2
// is shown and the next frame becomes 0.
void NACMenuController::animationHandler() {
    if (animationTimer_ == nullptr) return;
    setStatusImage(g_iconIndex);
    g_iconIndex = (g_iconIndex + 1) % kAnimationFrames;
}

// deleteLater rather than delete, so a timer whose timeout is being delivered is not destroyed
// under it; nulling the reference makes isAnimating and isReshowing read false.
void NACMenuController::stopTimer(QTimer *&timer) {
    if (timer == nullptr) return;
    timer->stop();
    timer->deleteLater();
    timer = nullptr;
}

// One timer only: starting it for one dialog ends any reshowing of the other.
void NACMenuController::startReshowTimer(QObject *dialog) {
    stopTimer(reshowTimer_);
    reshowTimer_ = new QTimer(this);
    reshowDialog_ = dialog;
    QObject::connect(reshowTimer_, &QTimer::timeout, this, &NACMenuController::reshowHandler);
    reshowTimer_->start(kReshowIntervalMs);
}

// Trace: the fingerprint dialog owns the slot and the credentials dialog is answered, so the call
// returns and nothing changes. If the credentials dialog owns it, the timer stops and the
// fingerprint dialog, if it is still open, gets a new one. With both still open and neither
// passed, the fingerprint dialog is picked.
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

// A deleted dialog leaves the QPointer null, so neither cast matches and the tick does nothing.
void NACMenuController::reshowHandler() {
    if (reshowTimer_ == nullptr) return;
    if (auto *auth = qobject_cast<PasswordAuthController *>(reshowDialog_)) {
        auth->showDialog();
    } else if (auto *fingerprint = qobject_cast<FingerprintController *>(reshowDialog_)) {
        fingerprint->showDialog();
    }
}

// Reusing an open dialog and setting its options again each time lets a repeated request update it
// instead of stacking windows.
void NACMenuController::displayAuthDialog(bool savePasswordEnabled) {
    SENTREL_LOG("displaying PasswordAuthController");
    if (!passAuthController_) passAuthController_ = new PasswordAuthController();
    passAuthController_->setSavePasswordEnabled(savePasswordEnabled);
    passAuthController_->setAuthDelegate(this);
    passAuthController_->showDialog();
    startReshowTimer(passAuthController_);
}

// The member is cleared before stopReshowTimerOf so the closing dialog is not picked as the one
// still waiting. Its delegate is cleared before close so closing cannot answer once more.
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

// A null username is the dialog's cancel, which closes it and shows the disconnected state;
// anything else goes to the engine with ownership of the password.
void NACMenuController::authCtrl(PasswordAuthController *, const QString &username,
                                 platform::SecretText password, bool save) {
    if (username.isNull()) {
        closeAuthDialog();
        handleState(kQVStateDisconnected, QVariant());
        return;
    }
    if (engine_) engine_->useUsername(username, std::move(password), save);
}

// When the open question has the same fingerprint and common name, it is used whole, with its host
// and changed flag. The dialog is only constructed for the first question; later ones are shown in
// it through showQuestion.
void NACMenuController::verifyFingerprint(const QString &fingerprint, const QString &cn,
                                          bool fingerprintChanged) {
    // The engine waits for an answer about this certificate now: an open
    // dialog that still shows an earlier one is given this question instead,
    // so that its answer is one the engine can use.
    TrustQuestion question{.host = engine_ ? engine_->host() : QString(),
                           .fingerprint = fingerprint,
                           .cn = cn,
                           .changed = fingerprintChanged};
    if (engine_) {
        const std::optional<TrustQuestion> open = engine_->openTrustQuestion();
        if (open && open->fingerprint == fingerprint && open->cn == cn) question = *open;
    }
    if (!fingerPrintController_)
        fingerPrintController_ =
            new FingerprintController(question.host, fingerprint, cn, fingerprintChanged);
    fingerPrintController_->showQuestion(question);
    fingerPrintController_->setFpDelegate(this);
    fingerPrintController_->showDialog();
    startReshowTimer(fingerPrintController_);
}

// The staleness check comes first, so an answer about another certificate never reaches the engine
// or closes the dialog.
void NACMenuController::fpCtrl(FingerprintController *controller, int response, const QString &fingerprint,
                               const QString &cn) {
    if (engine_) {
        const std::optional<TrustQuestion> open = engine_->openTrustQuestion();
        if (open && (open->fingerprint != fingerprint || open->cn != cn)) {
            // Answered while the engine already waited for another certificate:
            // the answer is dropped, and the dialog asks the question open now.
            SENTREL_LOG("The answer is about a certificate no longer asked about; asking about the open one");
            verifyFingerprint(open->fingerprint, open->cn, open->changed);
            return;
        }
    }
    // A null controller means the one currently open. The member and the reshow timer are released
    // before verifyResponse, so a question the engine asks during that call opens a fresh dialog.
    // Response 0 is don't trust, which ends in the disconnected state.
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

// The image and click context are not used; only the message is delivered, under the shared title.
void NACMenuController::notifyUser(const QString &message, int, const QVariant &) {
    notifier_->deliver(kNotificationTitle, message);
}

} // namespace sentrel
