// The preferences window: server discovery or a manual server (or the rule base
// of the advanced editor), the log file, Save with its change notification,
// Cancel, Reset; and the class operation that sets up the settings defaults at
// launch. The agent's login item is LoginItemRegistration's.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

class QAbstractButton;
class QWidget;

namespace Ui {
class PreferencesNew;
}

namespace sentrel {

namespace platform {
class Settings;
}
class AdvancedController;
class ControllerWindow;

class PreferenceController : public QObject {
    Q_OBJECT
public:
    // Registers "Server Mode" 0, "Log Mode" 1 and the application-support directory
    // as "Log Directory" in the settings' volatile defaults layer (never saved).
    static void initializeDefaults();

    // Splits "host" or "host:port" of the manual address field. Two parts: text
    // becomes the host, port the number read from the front of the second part
    // (0 without digits, no range test), true. One part: text unchanged, port 0,
    // false. More parts: both untouched, false.
    static bool splitDefaultGw(QString &text, qint64 &port);
    // What is wrong with a manual address text that Save would store anyway or
    // refuse (a port out of range), for the warning next to the field; empty
    // when nothing is.
    static QString addressWarning(const QString &text);

    // Loads the window (hidden) and fills it from settings.
    explicit PreferenceController(platform::Settings &settings, QObject *parent = nullptr);
    PreferenceController();
    ~PreferenceController() override;

    // Brings the window to the front, refilled from the settings.
    void showDialog();
    void windowDidLoad();
    void readPreferences();

    void serverMatrixClick(QAbstractButton *button);
    void serverMatrixSelect(int mode);
    void logMatrixClick(QAbstractButton *button);
    void logMatrixSelect(int mode);
    void advancedButtonClick();
    // The rule-base editor went away with this advanced-mode state.
    void advancedClosed(bool advancedMode);

    void savePreferences();
    void cancelPreferences();
    void resetSettings();
    void windowWillClose();

    int serverMode() const { return serverMode_; }
    void setServerMode(int mode) { serverMode_ = mode; }
    int logMode() const { return logMode_; }
    void setLogMode(int mode) { logMode_ = mode; }
    bool advancedModeEnabled() const { return advancedModeEnabled_; }
    void setAdvancedModeEnabled(bool enabled) { advancedModeEnabled_ = enabled; }

    QWidget *window() const;
    AdvancedController *advancedController() const;
    platform::Settings &settings() const { return settings_; }

private:
    void updateAddressWarning();
    void restoreFrame();
    void saveFrame();

    platform::Settings &settings_;
    QString defaultLogDir_;
    std::unique_ptr<ControllerWindow> window_;
    std::unique_ptr<Ui::PreferencesNew> ui_;
    QPointer<AdvancedController> advancedController_;
    bool advancedModeEnabled_ = false;
    int serverMode_ = 0;
    int logMode_ = 0;
};

} // namespace sentrel
