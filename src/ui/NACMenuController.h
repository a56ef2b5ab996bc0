// The status-bar controller: owns the engine, the status icon with its menu and
// every window; runs the launch sequence, turns the engine's state reports into
// the icon, tooltip and menu texts, opens and closes the credentials and
// fingerprint dialogs (showing an unanswered one again every 6 seconds), shows
// notifications and stops the engine when the agent quits. Main thread only.
#pragma once

#include <QIcon>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

#include "agent/AgentStatus.h"
#include "engine/QVEngineDelegate.h"
#include "platform/NotificationCenter.h"
#include "ui/AboutController.h"
#include "ui/FingerprintController.h"
#include "ui/PasswordAuthController.h"
#include "ui/QVFingerprintDelegate.h"
#include "ui/QVPasswordAuthDelegate.h"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace sentrel {

class Engine;
class PreferenceController;
class ServerConfiguration;
class TrayWatcher;
class UserNotifier;

class NACMenuController : public QObject,
                          public QVEngineDelegate,
                          public QVPasswordAuthDelegate,
                          public QVFingerprintDelegate {
    Q_OBJECT

public:
    // Positions of the status menu's items that change with the state.
    static constexpr int kConnectItem = 1;
    static constexpr int kDisconnectItem = 2;
    static constexpr int kStatusItem = 3;

    static constexpr int kAnimationIntervalMs = 500;
    static constexpr int kReshowIntervalMs = 6000;

    // init and awakeFromNib: the status icon (not yet shown) and its menu.
    explicit NACMenuController(QObject *parent = nullptr);
    // Stops the engine and its timers; destroying the engine waits for the
    // queued logout.
    ~NACMenuController() override;

    // Test seam: how the launch creates the engine.
    using EngineFactory = std::function<std::unique_ptr<Engine>()>;
    void setEngineFactory(EngineFactory factory) { engineFactory_ = std::move(factory); }
    // Takes the engine over and becomes its delegate (launch step 4; tests
    // use it without the rest of the launch).
    void adoptEngine(std::unique_ptr<Engine> engine);
    // Test seam: where the template fingerprint database is looked for.
    void setTemplateDatabase(const QString &path) { templateDatabase_ = path; }

    // Application lifecycle.
    void applicationDidFinishLaunching();
    // Quit: stop observing, disconnect (the engine queues the logout), let go
    // of the engine's reports. Returns true: terminate now.
    bool applicationShouldTerminate();
    void applicationWillTerminate();

    // Menu commands.
    void connectAction();
    void disconnectAction();
    void openAboutWindow();
    void openPrefsWindow();
    // Quit from the menu: applicationShouldTerminate, then ends the event loop.
    void quitAction();

    // Saved preferences, through the server-configuration step. No object: the
    // launch (apply without stop or reconnect); otherwise the notification's
    // flag "server configuration changed".
    void applyPreferences(const std::optional<QVariant> &notificationObject);
    void resetSettings();
    void handleServerConfiguration();
    ServerConfiguration *serverConfiguration() const { return serverConfiguration_.get(); }
    // What the engine is doing, kept from its reports since adoptEngine.
    agent::AgentStatus *status() const { return status_.get(); }
    // The status line and server as a notification: the agent shows itself.
    void showStatusNotification();

    // QVEngineDelegate
    void verifyFingerprint(const QString &fingerprint, const QString &cn, bool fingerprintChanged) override;
    void handleState(int state, const QVariant &data) override;
    void notifyUser(const QString &message, int image, const QVariant &clickContext) override;

    // QVPasswordAuthDelegate
    void authCtrl(PasswordAuthController *controller, const QString &username, platform::SecretText password,
                  bool save) override;
    // QVFingerprintDelegate
    void fpCtrl(FingerprintController *controller, int response, const QString &fingerprint,
                const QString &cn) override;

    // Display.
    void toggleConnecting(bool animate);
    void toggleConnected();
    void toggleDisconnected();
    void displayAuthDialog(bool savePasswordEnabled);
    void closeAuthDialog();
    void authenticationFailed();
    void animationHandler();
    void reshowHandler();

    void firstTimeConfiguration();

    // What the controller holds, for the front end's own tests.
    QMenu *statusMenu() const { return statusMenu_; }
    QSystemTrayIcon *statusItem() const { return statusItem_; }
    const QList<QIcon> &statusIcons() const { return statusIcons_; }
    // The slot of the image the status icon shows now.
    int statusImageSlot() const { return statusImageSlot_; }
    Engine *engine() const { return engine_.get(); }
    PasswordAuthController *passAuthController() const { return passAuthController_; }
    FingerprintController *fingerPrintController() const { return fingerPrintController_; }
    AboutController *aboutController() const { return aboutController_; }
    UserNotifier &notifier() const { return *notifier_; }
    QAction *preferencesItem() const { return preferencesItem_; }
    QAction *aboutItem() const { return aboutItem_; }
    QAction *quitItem() const { return quitItem_; }
    bool isAnimating() const { return animationTimer_ != nullptr; }
    bool isReshowing() const { return reshowTimer_ != nullptr; }
    // The next frame of the connecting animation (process-wide).
    static int iconIndex();

    // Watches for the system tray the status icon lives in.
    TrayWatcher &trayWatcher() const { return *trayWatcher_; }

private:
    // Notifies why there is no server, when there is none.
    void awakeFromNib();
    void buildMenu();
    void setStatusImage(int slot);
    void setStatusTexts(const QString &tooltip, const QString &statusTitle);
    // The state's tooltip, and under it why the last attempt failed.
    void refreshTooltip();
    void tellFailure(const QString &text, bool needsUser);
    void stopTimer(QTimer *&timer);
    void startReshowTimer(QObject *dialog);
    void stopReshowTimerOf(QObject *dialog);
    QString serverText() const;

    // Owned widgets; the status menu has no parent widget, so it is deleted here.
    QMenu *statusMenu_ = nullptr;
    QSystemTrayIcon *statusItem_ = nullptr;
    QList<QIcon> statusIcons_;
    int statusImageSlot_ = -1;
    QAction *connectItem_ = nullptr;
    QAction *disconnectItem_ = nullptr;
    QAction *statusLineItem_ = nullptr;
    QAction *preferencesItem_ = nullptr;
    QAction *aboutItem_ = nullptr;
    QAction *quitItem_ = nullptr;

    QPointer<AboutController> aboutController_;
    std::unique_ptr<PreferenceController> preferenceController_;
    QPointer<PasswordAuthController> passAuthController_;
    QPointer<FingerprintController> fingerPrintController_;
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<ServerConfiguration> serverConfiguration_;
    std::unique_ptr<agent::AgentStatus> status_;
    QString stateTooltip_;
    EngineFactory engineFactory_;
    QString templateDatabase_;
    UserNotifier *notifier_ = nullptr;

    QTimer *animationTimer_ = nullptr;
    QTimer *reshowTimer_ = nullptr;
    QPointer<QObject> reshowDialog_;

    platform::ScopedObserver preferencesObserver_;
    platform::ScopedObserver resetObserver_;

    TrayWatcher *trayWatcher_ = nullptr;
    bool terminating_ = false;
};

} // namespace sentrel
