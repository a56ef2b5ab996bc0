/*
 * Runs the preferences window. The constructor builds a ControllerWindow from the PreferencesNew
 * form, wires the two button groups and the buttons, restores the saved frame and fills the fields
 * from settings_. readPreferences and the two select methods keep serverMode_ and logMode_ in step
 * with the radio buttons, and Save writes those fields. Values under kAdvancedModeNew and
 * kPDPRuleBaseNew are staged: Save moves them into the committed keys and Cancel removes them.
 * Save refuses an out-of-range port before it writes anything, then synchronizes, closes the
 * window and posts kPreferencesUpdatedNotification with whether anything changed.
 */
#include "ui/PreferenceController.h"

#include "log/DebuggingMessages.h"
#include "platform/Directories.h"
#include "platform/LoginItems.h"
#include "platform/NotificationCenter.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"
#include "ui/AdvancedController.h"
#include "ui/ControllerWindow.h"
#include "ui_PreferencesNew.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

#include <limits>

namespace sentrel {

namespace {

// Tag values of the log buttons: 0 means no log file, 1 means logging to the directory in
// logToField.
constexpr int kLogModeNone = 0;
constexpr int kLogModeFile = 1;

int tagOf(const QAbstractButton *button) {
    // A button without a "tag" property reads as 0.
    return button->property("tag").toInt();
}

// The number at the front of text: leading white space and a sign allowed,
// reading stops at the first non-digit, 0 without digits. Saturates instead of
// overflowing.
qint64 leadingInteger(const QString &text) {
    // Example: "  -42ab" skips two blanks, takes the minus, reads 42 and stops at 'a', giving -42.
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    bool negative = false;
    if (i < text.size() && (text.at(i) == u'+' || text.at(i) == u'-')) negative = text.at(i++) == u'-';
    qint64 value = 0;
    constexpr qint64 limit = std::numeric_limits<qint64>::max();
    for (; i < text.size() && text.at(i) >= u'0' && text.at(i) <= u'9'; ++i) {
        const int digit = text.at(i).unicode() - u'0';
        // value*10+digit would exceed limit exactly when value > (limit-digit)/10, and then value
        // stays at limit; "99999999999999999999" gives the qint64 maximum, and with a minus sign
        // its negative.
        value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
    }
    return negative ? -value : value;
}

} // namespace

void PreferenceController::initializeDefaults() {
    SENTREL_LOG("PreferenceController::initializeDefaults");
    // A directory that can be neither found nor created leaves "Log Directory"
    // without a default; the logger then falls back on its own.
    const QString supportDir = platform::findOrCreateDirectory();
    platform::registerAgentDefaults(platform::Settings::standard(), supportDir);
}

bool PreferenceController::splitDefaultGw(QString &text, qint64 &port) {
    const QStringList components = text.split(u':');
    // Example: "a:b:c" splits into three parts, and neither argument changes.
    if (components.size() >= 3) return false;
    text = components.first();
    port = 0;
    // Example: "pdp.local" gives port 0 and false; "pdp.local:8080" gives "pdp.local", 8080 and
    // true; "pdp.local:" gives port 0 and true.
    if (components.size() != 2) return false;
    port = leadingInteger(components.at(1));
    return true;
}

QString PreferenceController::addressWarning(const QString &text) {
    const QStringList components = text.split(u':');
    if (components.size() >= 3)
        return tr("More than one colon: the whole text is saved as the address, with port %1.")
            .arg(DEFAULT_PORT);
    if (components.size() == 2) {
        const QString portText = components.at(1).trimmed();
        // An empty port part does not count as all digits, so "host:" gets the second message with
        // the default port.
        bool digitsOnly = !portText.isEmpty();
        for (const QChar c : portText)
            digitsOnly = digitsOnly && c >= u'0' && c <= u'9';
        // This is the same reading Save gets through splitDefaultGw, so the warning names the port
        // that would be stored; the trimming changes nothing here, since leading blanks are
        // skipped anyway.
        const qint64 port = leadingInteger(portText);
        if (!isStoredPort(port))
            return tr("The port must be a number from 1 to %1; this text cannot be saved.").arg(MAX_PORT);
        // Example: "host:80x" reads as port 80 with a stray character and is saved with port 80;
        // "host:0" is saved with the default port.
        if (!digitsOnly || port < 1)
            return tr("The port must be a number from 1 to %1; this text is saved with port %2.")
                .arg(MAX_PORT)
                .arg(port == 0 ? DEFAULT_PORT : port);
    }
    return {};
}

// The window.

PreferenceController::PreferenceController() : PreferenceController(platform::Settings::standard()) {}

PreferenceController::PreferenceController(platform::Settings &settings, QObject *parent)
    : QObject(parent), settings_(settings), defaultLogDir_(platform::findOrCreateDirectory()),
      window_(std::make_unique<ControllerWindow>()), ui_(std::make_unique<Ui::PreferencesNew>()) {
    ui_->setupUi(window_.get());
    // The window's close and Escape hooks reach this object through these lambdas; the destructor
    // removes the close hook.
    window_->setWillClose([this] { windowWillClose(); });
    window_->setEscape([this] { cancelPreferences(); });

    // Each group passes on the clicked button, and the button's "tag" property gives the mode
    // number.
    connect(ui_->serverMatrix, &QButtonGroup::buttonClicked, this, &PreferenceController::serverMatrixClick);
    connect(ui_->logMatrix, &QButtonGroup::buttonClicked, this, &PreferenceController::logMatrixClick);
    connect(ui_->advancedButton, &QPushButton::clicked, this, &PreferenceController::advancedButtonClick);
    connect(ui_->saveButton, &QPushButton::clicked, this, &PreferenceController::savePreferences);
    connect(ui_->cancelButton, &QPushButton::clicked, this, &PreferenceController::cancelPreferences);
    connect(ui_->resetButton, &QPushButton::clicked, this, &PreferenceController::resetSettings);
    // Every edit of the address refreshes the warning.
    connect(ui_->addressField, &QLineEdit::textChanged, this, &PreferenceController::updateAddressWarning);

    // The saved frame is applied while the window is still hidden; showDialog shows it later.
    restoreFrame();
    windowDidLoad();
}

PreferenceController::~PreferenceController() {
    // The editor is closed while this controller is still whole.
    if (advancedController_) advancedController_->closeDialogByCaller();
    // The window's close handler calls back into this object: take it away first.
    window_->setWillClose({});
}

AdvancedController *PreferenceController::advancedController() const {
    return advancedController_;
}

QWidget *PreferenceController::window() const {
    return window_.get();
}

void PreferenceController::showDialog() {
    window_->show();
    window_->raise();
    window_->activateWindow();
    window_->raise();
    // Refilling after showing drops any typing that was not saved the last time the window was
    // open.
    windowDidLoad();
}

void PreferenceController::windowDidLoad() {
    readPreferences();
}

void PreferenceController::readPreferences() {
    const int mode = settings_.integerForKey(kServerMode);
    // A staged kAdvancedModeNew value wins over the committed one, so reopening the window keeps
    // the editor's state until Save or Cancel.
    advancedModeEnabled_ = settings_.objectForKey(kAdvancedModeNew).isValid()
                               ? settings_.boolForKey(kAdvancedModeNew)
                               : settings_.boolForKey(kAdvancedMode);
    // Runs after advancedModeEnabled_ is set, because the manual case reads it to enable the
    // address field.
    serverMatrixSelect(mode);

    QString address = settings_.stringForKey(kServerAddress);
    if (address.isNull()) address = QString();
    const int port = settings_.integerForKey(kServerPort);
    // The default port and 0 are left out, so "pdp.local" with the default port shows without a
    // port, and Save stores the default again.
    if (port != DEFAULT_PORT && port != 0) address += QStringLiteral(":%1").arg(port);
    ui_->addressField->setText(address);

    logMatrixSelect(settings_.integerForKey(kLogMode));
    ui_->logToField->setText(settings_.stringForKey(kLogDirectory));
    // The server mode may already have checked the old field text; this check sees the new
    // address.
    updateAddressWarning();
}

void PreferenceController::serverMatrixClick(QAbstractButton *button) {
    SENTREL_LOG("%s", buttonTitle(button).constData());
    serverMatrixSelect(tagOf(button));
}

void PreferenceController::serverMatrixSelect(int mode) {
    // The mode is stored even when it is unknown, and the radio buttons then keep their previous
    // state.
    serverMode_ = mode;
    switch (mode) {
    case kServerModeManual:
        // In advanced mode the address field stays disabled while the advanced button stays
        // usable.
        ui_->addressField->setEnabled(!advancedModeEnabled_);
        ui_->advancedButton->setEnabled(true);
        ui_->manualRadioButton->setChecked(true);
        break;
    case kServerModeDiscovery:
        ui_->addressField->setEnabled(false);
        ui_->advancedButton->setEnabled(false);
        ui_->discoverRadioButton->setChecked(true);
        break;
    default:
        SENTREL_LOG("Unkown server option %d", mode);
        break;
    }
    // Switching to discovery clears the warning, since updateAddressWarning checks only manual
    // mode.
    updateAddressWarning();
}

void PreferenceController::logMatrixClick(QAbstractButton *button) {
    SENTREL_LOG("%s", buttonTitle(button).constData());
    logMatrixSelect(tagOf(button));
}

void PreferenceController::logMatrixSelect(int mode) {
    // An unknown value is kept and later saved, as with the server mode.
    logMode_ = mode;
    switch (mode) {
    case kLogModeFile:
        ui_->logToField->setEnabled(true);
        ui_->logToRadioButton->setChecked(true);
        break;
    case kLogModeNone:
        ui_->logToField->setEnabled(false);
        ui_->noLogsRadioButton->setChecked(true);
        break;
    default:
        SENTREL_LOG("Unkown log option %d", mode);
        break;
    }
}

void PreferenceController::advancedButtonClick() {
    SENTREL_LOG("Opening advanced window");
    // The pointer is cleared before the old editor closes, so only the new editor is ever recorded
    // here.
    if (advancedController_) {
        AdvancedController *old = advancedController_;
        advancedController_ = nullptr;
        old->closeDialogByCaller();
    }
    advancedController_ = new AdvancedController(this, settings_);
    advancedController_->showDialog();
}

void PreferenceController::advancedClosed(bool advancedMode) {
    advancedController_ = nullptr;
    // The editor's confirmed state is what a later switch between the server
    // modes must go by, not the state read when the window opened.
    advancedModeEnabled_ = advancedMode;
    ui_->addressField->setEnabled(!advancedMode);
}

void PreferenceController::savePreferences() {
    SENTREL_LOG("Saving Preference");
    // The port check runs before any write, so a refused Save leaves every setting untouched,
    // staged ones included.
    if (serverMode_ == kServerModeManual) {
        QString host = ui_->addressField->text();
        qint64 port = 0;
        // The return value is ignored: with one part, or with three or more, port stays 0 here.
        splitDefaultGw(host, port);
        if (!isStoredPort(port)) {
            // Stored, it would be cut to 16 bits: the agent would connect to another port.
            SENTREL_LOG("Not saving: port %lld is out of range", static_cast<long long>(port));
            ui_->addressWarning->setText(
                tr("The port %1 is out of range: use a number from 1 to %2. Nothing was saved.")
                    .arg(port)
                    .arg(MAX_PORT));
            ui_->addressWarning->setVisible(true);
            ui_->addressField->setFocus();
            return;
        }
    }
    const int mode = serverMode_;
    bool changed = mode != settings_.integerForKey(kServerMode);
    settings_.setInteger(mode, kServerMode);

    const QVariant advancedNew = settings_.objectForKey(kAdvancedModeNew);
    if (advancedNew.isValid()) {
        // Moving a staged value into its committed key counts as a change even when the value is
        // the same.
        settings_.setBool(settings_.boolForKey(kAdvancedModeNew), kAdvancedMode);
        settings_.removeObjectForKey(kAdvancedModeNew);
        changed = true;
    }
    const QVariant ruleBaseNew = settings_.objectForKey(kPDPRuleBaseNew);
    if (ruleBaseNew.isValid()) {
        settings_.setObject(ruleBaseNew, kPDPRuleBase);
        settings_.removeObjectForKey(kPDPRuleBaseNew);
        changed = true;
    }

    if (mode == kServerModeManual) {
        QString text = ui_->addressField->text();
        qint64 port = 0;
        splitDefaultGw(text, port);
        // Example: "pdp.local:8080" stores "pdp.local" and 8080; "pdp.local" alone is stored with
        // DEFAULT_PORT.
        if (port == 0) port = DEFAULT_PORT;
        if (!changed) {
            const QString stored = settings_.stringForKey(kServerAddress);
            const QVariant storedPort = settings_.objectForKey(kServerPort);
            // The stored values are compared only when nothing else has changed; a missing stored
            // address counts as a change.
            changed = storedPort.toLongLong() != port || stored.isNull() || stored != text;
        }
        // In discovery mode the stored address and port are left as they are.
        settings_.setObject(text, kServerAddress);
        settings_.setInteger(static_cast<int>(port), kServerPort);
    } else if (mode != kServerModeDiscovery) {
        SENTREL_LOG("Unkown server option %d", mode);
    }

    settings_.setInteger(logMode_, kLogMode);
    QString dir = ui_->logToField->text();
    // An empty field falls back to the directory found when this controller was built.
    if (dir.isEmpty()) dir = defaultLogDir_;
    // No default directory at all removes the key, so the registered default answers.
    settings_.setObject(dir.isEmpty() ? QVariant() : QVariant(dir), kLogDirectory);

    if (!settings_.synchronize()) {
        // The new values are in force for this run all the same; the user must
        // know that they will be gone at the next start.
        QMessageBox alert(window_.get());
        alert.setWindowTitle(QStringLiteral("Quorvin Sentrel"));
        alert.setIcon(QMessageBox::Warning);
        alert.setText(tr("Your preferences could not be saved in the settings file %1. They are used "
                         "until the agent quits.")
                          .arg(settings_.userFile()));
        // The alert is modal, and the window closes only after it is dismissed.
        alert.exec();
    }
    window_->close();
    // The log mode and directory do not count toward changed.
    platform::NotificationCenter::defaultCenter().post(kPreferencesUpdatedNotification, changed);
}

void PreferenceController::cancelPreferences() {
    // Removing the staged keys discards what the advanced editor left unconfirmed; the committed
    // settings stay.
    settings_.removeObjectForKey(kAdvancedModeNew);
    settings_.removeObjectForKey(kPDPRuleBaseNew);
    // This is written out so that the removed keys do not come back at the next start.
    settings_.synchronize();
    window_->close();
}

void PreferenceController::resetSettings() {
    QMessageBox alert(window_.get());
    alert.setWindowTitle(QStringLiteral("Quorvin Sentrel"));
    alert.setText(tr("Are you sure you want to reset to factory defaults?"));
    alert.setIcon(QMessageBox::Warning);
    QPushButton *reset = alert.addButton(tr("Reset settings"), QMessageBox::AcceptRole);
    QPushButton *cancel = alert.addButton(tr("Cancel"), QMessageBox::RejectRole);
    alert.setDefaultButton(reset);
    alert.setEscapeButton(cancel);
    reset->setAccessibleName(tr("Reset settings"));
    cancel->setAccessibleName(tr("Cancel"));
    alert.exec();
    // The reset goes on only after a click on Reset; Escape, Cancel or closing the box leave
    // everything as it is.
    if (alert.clickedButton() != reset) return;

    SENTREL_LOG("resetSettings was called");
    // No setting is touched here; the listener for kResetToDefaults does the reset.
    platform::NotificationCenter::defaultCenter().post(kResetToDefaults, false);
    window_->close();
}

void PreferenceController::windowWillClose() {
    // Typing not yet saved is dropped: the next showing refills the fields.
    ui_->addressField->clearFocus();
    ui_->logToField->clearFocus();
    // saveFrame records nothing once the window is hidden.
    saveFrame();
    if (advancedController_) {
        AdvancedController *editor = advancedController_;
        advancedController_ = nullptr;
        // The editor closes with the preferences window, and its pointer is cleared first, as in
        // advancedButtonClick.
        editor->closeDialogByCaller();
    }
}

void PreferenceController::updateAddressWarning() {
    // In discovery mode there is no warning, whatever the field holds.
    const QString warning =
        serverMode_ == kServerModeManual ? addressWarning(ui_->addressField->text()) : QString();
    ui_->addressWarning->setText(warning);
    ui_->addressWarning->setVisible(!warning.isEmpty());
    // The warning also becomes the field's accessible description, so assistive tools announce it
    // with the field.
    ui_->addressField->setAccessibleDescription(
        warning.isEmpty()
            ? tr("The host name or address of the policy server, optionally followed by a colon and the port")
            : warning);
}

// The window keeps its place and size between runs, under its autosave name.
void PreferenceController::restoreFrame() {
    // Stored as "x y width height", for example "120 80 520 400", in the form saveFrame writes.
    const QStringList parts =
        settings_.stringForKey(kWindowFrameKeyPrefix + kPrefWindowAutosaveName).split(u' ');
    if (parts.size() != 4) return;
    int values[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        values[i] = parts.at(i).toInt(&ok);
        // Any part that is not an integer leaves the window at the size set by the form.
        if (!ok) return;
    }
    const QRect frame(values[0], values[1], values[2], values[3]);
    // A zero or negative width or height is ignored.
    if (frame.width() <= 0 || frame.height() <= 0) return;
    // A frame saved on a screen that is gone would put the window out of reach.
    for (const QScreen *screen : QGuiApplication::screens()) {
        // Overlapping the available area of any one screen is enough, and the frame is used
        // unchanged.
        if (screen->availableGeometry().intersects(frame)) {
            window_->setGeometry(frame);
            return;
        }
    }
}

void PreferenceController::saveFrame() {
    // A hidden window's geometry is not recorded, so the last frame that was shown stays stored.
    if (!window_->isVisible()) return;
    const QRect frame = window_->geometry();
    // Nothing is synchronized here; the value reaches the file with the next synchronize call.
    settings_.setObject(
        QStringLiteral("%1 %2 %3 %4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height()),
        kWindowFrameKeyPrefix + kPrefWindowAutosaveName);
}

} // namespace sentrel
