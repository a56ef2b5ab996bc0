// The preferences window through its controls, and the defaults every launch
// registers.
#include "ui/PreferenceController.h"

#include "platform/Directories.h"
#include "platform/NotificationCenter.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"
#include "ui/AdvancedController.h"

#include "support/UiTestSupport.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <TestSupport.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>

using namespace sentrel;

// A first launch with an empty store reads discovery mode, logging on and the
// application-support directory, and none of it is written into the user's file.
TEST(PreferenceControllerTest, FirstLaunchReadsTheRegisteredDefaults) {
    // Each XDG variable points into the temporary directory, so the shared store created on first
    // use reads and writes there.
    testsupport::TempDir home;
    // The shared store finds its files from these when first used.
    setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
    setenv("XDG_DATA_HOME", home.file("data").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", home.file("etc").c_str(), 1);

    // Registers the launch defaults; the assertions below read them back through the shared store.
    PreferenceController::initializeDefaults();

    auto &settings = platform::Settings::standard();
    // With nothing stored, this reads server mode 0 (discovery), log mode 1, the data directory's
    // Sentrel folder and port 0.
    EXPECT_EQ(settings.integerForKey(kServerMode), 0);
    EXPECT_EQ(settings.integerForKey(kLogMode), 1);
    EXPECT_EQ(settings.stringForKey(kLogDirectory), QString::fromStdString(home.file("data/Sentrel")));
    EXPECT_EQ(settings.integerForKey(kServerPort), 0);
    // Registering the log directory default also creates the directory on disk.
    EXPECT_TRUE(QFileInfo(QString::fromStdString(home.file("data/Sentrel"))).isDir());

    // The store is flushed to the file first, so the checks below show that registered defaults
    // never reach the user's file.
    ASSERT_TRUE(settings.synchronize());
    const std::string saved = testsupport::readFile(home.file("config/Sentrel/settings.json"));
    EXPECT_EQ(saved.find("Log Mode"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("Server Mode"), std::string::npos) << saved;
}

using uitest::child;
using uitest::click;

namespace {

// A one-entry rule base with order 1, type 1, empty source address and mask, and no PDPs; the
// tests use it as both current and pending value so the two compare equal.
QVariantList oneRuleBase() {
    return {QVariantMap{{kRuleOrder, 1},
                        {kRuleType, 1},
                        {kRuleSourceIp, QString()},
                        {kRuleSourceNetMask, QString()},
                        {kRulePdpList, QVariantList{}}}};
}

// A preset for the store: the optional fields are written only when set, so the "nothing stored"
// cases leave those keys absent, while mode and log mode are always written.
struct Stored {
    int mode = 0;
    std::optional<QString> address = {};
    std::optional<int> port = {};
    std::optional<bool> advanced = {};
    std::optional<bool> advancedNew = {};
    int logMode = 1;
    QString logDir = {};
};

// Writes the preset; the log directory is skipped when empty, so the log field then starts blank.
void store(platform::Settings &settings, const Stored &s) {
    settings.setInteger(s.mode, kServerMode);
    if (s.address) settings.setObject(*s.address, kServerAddress);
    if (s.port) settings.setInteger(*s.port, kServerPort);
    if (s.advanced) settings.setBool(*s.advanced, kAdvancedMode);
    if (s.advancedNew) settings.setBool(*s.advancedNew, kAdvancedModeNew);
    settings.setInteger(s.logMode, kLogMode);
    if (!s.logDir.isEmpty()) settings.setObject(s.logDir, kLogDirectory);
}

} // namespace

// The address shows the host alone when the port is 443, 0 or missing, and host:port for any other
// port; advanced mode disables the address, a pending advanced value overrides the current one,
// and the advanced button is enabled only in manual mode.
TEST(PreferencesWindowTest, ReadPreferencesShowsEachStoredCombination) {
    struct Case {
        const char *name;
        Stored stored;
        const char *address;
        bool manual, addressEnabled, advancedEnabled, logToFile;
    };
    const Case cases[] = {
        {"discover, nothing stored", {}, "", false, false, false, true},
        {"manual, port 443 left out",
         {.mode = 1, .address = "pdp.example.com", .port = 443},
         "pdp.example.com",
         true,
         true,
         true,
         true},
        {"manual, port 0 left out",
         {.mode = 1, .address = "pdp.example.com", .port = 0},
         "pdp.example.com",
         true,
         true,
         true,
         true},
        {"manual, no port stored",
         {.mode = 1, .address = "pdp.example.com"},
         "pdp.example.com",
         true,
         true,
         true,
         true},
        {"manual, port 444 shown",
         {.mode = 1, .address = "pdp.example.com", .port = 444},
         "pdp.example.com:444",
         true,
         true,
         true,
         true},
        {"discover keeps the stored address",
         {.mode = 0, .address = "10.1.1.1", .port = 8443},
         "10.1.1.1:8443",
         false,
         false,
         false,
         true},
        {"advanced mode disables the address",
         {.mode = 1, .address = "h", .port = 443, .advanced = true},
         "h",
         true,
         false,
         true,
         true},
        {"pending advanced mode is preferred (on)",
         {.mode = 1, .address = "h", .port = 443, .advanced = false, .advancedNew = true},
         "h",
         true,
         false,
         true,
         true},
        {"pending advanced mode is preferred (off)",
         {.mode = 1, .address = "h", .port = 443, .advanced = true, .advancedNew = false},
         "h",
         true,
         true,
         true,
         true},
        {"no log file", {.mode = 0, .logMode = 0, .logDir = "/var/tmp/logs"}, "", false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store for each case, so keys from one case cannot leak into the next.
        uitest::TestSettings t;
        store(t.settings, c.stored);
        PreferenceController prefs(t.settings);
        prefs.showDialog();
        QWidget *w = prefs.window();
        EXPECT_EQ(child<QLineEdit>(w, "addressField")->text(), QString::fromUtf8(c.address));
        EXPECT_EQ(child<QRadioButton>(w, "manualRadioButton")->isChecked(), c.manual);
        EXPECT_EQ(child<QRadioButton>(w, "discoverRadioButton")->isChecked(), !c.manual);
        EXPECT_EQ(child<QLineEdit>(w, "addressField")->isEnabled(), c.addressEnabled);
        EXPECT_EQ(child<QPushButton>(w, "advancedButton")->isEnabled(), c.advancedEnabled);
        EXPECT_EQ(child<QRadioButton>(w, "logToRadioButton")->isChecked(), c.logToFile);
        EXPECT_EQ(child<QRadioButton>(w, "noLogsRadioButton")->isChecked(), !c.logToFile);
        EXPECT_EQ(child<QLineEdit>(w, "logToField")->isEnabled(), c.logToFile);
        // The stored log directory is shown even when logging is off; only the field's enabled
        // state follows the log mode.
        EXPECT_EQ(child<QLineEdit>(w, "logToField")->text(), c.stored.logDir);
        EXPECT_EQ(prefs.serverMode(), c.stored.mode);
        EXPECT_EQ(prefs.logMode(), c.stored.logMode);
        // The window is closed before the next case builds its own controller.
        prefs.window()->close();
    }
}

TEST(PreferencesWindowTest, SaveStoresTheWindowAndFlagsServerChanges) {
    struct Case {
        const char *name;
        Stored stored;
        bool pendingKeys;
        std::function<void(QWidget *)> edit;
        bool changed;
        int mode;
        QString address;
        int port;
    };
    const Stored manualHost{.mode = 1, .address = "host", .port = 443};
    // Returns an edit closure that types the given text into the address field; the captured
    // pointer refers to a string literal, which outlives the cases.
    const auto typeAddress = [](const char *text) {
        return [text](QWidget *w) { uitest::type(w, "addressField", QString::fromUtf8(text)); };
    };
    // The notification's value is true only if mode, address or port differs from the stored
    // values, or pending advanced keys existed; log edits alone give false, and host:443 equals
    // the stored host because 443 is the default.
    const Case cases[] = {
        {"no edits", manualHost, false, [](QWidget *) {}, false, 1, "host", 443},
        {"log settings only", manualHost, false,
         [](QWidget *w) {
             click(w, "noLogsRadioButton");
             uitest::type(w, "logToField", "/elsewhere");
         },
         false, 1, "host", 443},
        {"mode change keeps the address", manualHost, false,
         [](QWidget *w) { click(w, "discoverRadioButton"); }, true, 0, "host", 443},
        {"address change", manualHost, false, typeAddress("other"), true, 1, "other", 443},
        {"port change", manualHost, false, typeAddress("host:444"), true, 1, "host", 444},
        {"host:443 is the same server", manualHost, false, typeAddress("host:443"), false, 1, "host", 443},
        {"host:0 stores 443", manualHost, false, typeAddress("host:0"), false, 1, "host", 443},
        {"host:abc stores 443", manualHost, false, typeAddress("host:abc"), false, 1, "host", 443},
        {"two colons store the whole text", manualHost, false, typeAddress("a:b:c"), true, 1, "a:b:c", 443},
        {"empty address is stored with 443", manualHost, false, typeAddress(""), true, 1, "", 443},
        {"first manual address", {.mode = 1}, false, [](QWidget *) {}, true, 1, "", 443},
        {"pending keys though equal", manualHost, true, [](QWidget *) {}, true, 1, "host", 443},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uitest::TestSettings t;
        store(t.settings, c.stored);
        // Pending keys equal to the current ones still mark the save as a change, and the pending
        // rule base replaces the current one.
        if (c.pendingKeys) {
            t.settings.setBool(false, kAdvancedMode);
            t.settings.setObject(oneRuleBase(), kPDPRuleBase);
            t.settings.setBool(false, kAdvancedModeNew);
            t.settings.setObject(oneRuleBase(), kPDPRuleBaseNew);
        }
        PreferenceController prefs(t.settings);
        prefs.showDialog();
        c.edit(prefs.window());
        // The recorder is created after the edit, so only the save's notification is counted.
        uitest::NotificationRecorder updates(kPreferencesUpdatedNotification);
        click(prefs.window(), "saveButton");

        // Each save announces exactly once.
        ASSERT_EQ(updates.objects.size(), 1);
        EXPECT_EQ(updates.objects.first().toBool(), c.changed);
        EXPECT_FALSE(prefs.window()->isVisible());
        EXPECT_EQ(t.settings.integerForKey(kServerMode), c.mode);
        EXPECT_EQ(t.settings.stringForKey(kServerAddress), c.address);
        EXPECT_EQ(t.settings.integerForKey(kServerPort), c.port);
        // After any save, both pending keys are removed.
        EXPECT_FALSE(t.settings.objectForKey(kAdvancedModeNew).isValid());
        EXPECT_FALSE(t.settings.objectForKey(kPDPRuleBaseNew).isValid());
        if (c.pendingKeys) {
            EXPECT_EQ(t.settings.arrayForKey(kPDPRuleBase), oneRuleBase());
        }
    }
}

// A port beyond 16 bits (or below 0) is refused with the reason next to the
// address; nothing is stored or announced and the window stays open.
TEST(PreferencesWindowTest, SaveRefusesAPortOutOfRange) {
    // 65536 is one past the limit; the 23-digit value overflows, and splitDefaultGw clamps it to
    // the largest qint64, so it is refused here too.
    for (const char *text : {"host:70000", "host:65536", "host:-5", "host:99999999999999999999999"}) {
        SCOPED_TRACE(text);
        uitest::TestSettings t;
        store(t.settings, {.mode = 1, .address = "host", .port = 443});
        PreferenceController prefs(t.settings);
        prefs.showDialog();
        uitest::type(prefs.window(), "addressField", QString::fromUtf8(text));
        uitest::NotificationRecorder updates(kPreferencesUpdatedNotification);
        click(prefs.window(), "saveButton");
        // A refused save sends no notification and leaves the window open for correction.
        EXPECT_TRUE(updates.objects.isEmpty());
        EXPECT_TRUE(prefs.window()->isVisible());
        QLabel *warning = child<QLabel>(prefs.window(), "addressWarning");
        EXPECT_TRUE(warning->isVisible());
        EXPECT_NE(warning->text().indexOf("out of range: use a number from 1 to 65535. Nothing was saved."),
                  -1)
            << warning->text().toStdString();
        // The earlier host and port are left as they were.
        EXPECT_EQ(t.settings.stringForKey(kServerAddress), "host");
        EXPECT_EQ(t.settings.integerForKey(kServerPort), 443);
        prefs.window()->close();
    }
}

TEST(PreferencesWindowTest, SaveStoresTheLogSettings) {
    uitest::TestSettings t;
    PreferenceController prefs(t.settings);
    prefs.showDialog();
    // Emptying the field makes save store the application-support directory; with no log mode
    // stored and no radio clicked, mode 0 is stored.
    uitest::type(prefs.window(), "logToField", "");
    click(prefs.window(), "saveButton");
    // An empty field stores the application-support directory.
    EXPECT_EQ(t.settings.stringForKey(kLogDirectory), platform::findOrCreateDirectory());
    EXPECT_EQ(t.settings.integerForKey(kLogMode), 0);

    // The same controller is reopened, so the second save is checked against the first one's
    // results.
    prefs.showDialog();
    click(prefs.window(), "logToRadioButton");
    uitest::type(prefs.window(), "logToField", "/var/tmp/sentrel-logs");
    click(prefs.window(), "saveButton");
    EXPECT_EQ(t.settings.stringForKey(kLogDirectory), QStringLiteral("/var/tmp/sentrel-logs"));
    EXPECT_EQ(t.settings.integerForKey(kLogMode), 1);
    // The directory must be in the file after a flush, not only in memory.
    ASSERT_TRUE(t.settings.synchronize());
    EXPECT_NE(testsupport::readFile(t.dir.file("settings.json")).find("/var/tmp/sentrel-logs"),
              std::string::npos);
}

TEST(PreferencesWindowTest, CancelDropsThePendingKeysAndClosingFromTheTitleBarKeepsThem) {
    uitest::TestSettings t;
    store(t.settings, {.mode = 1, .address = "host", .port = 443});
    t.settings.setBool(true, kAdvancedModeNew);
    t.settings.setObject(oneRuleBase(), kPDPRuleBaseNew);
    uitest::NotificationRecorder updates(kPreferencesUpdatedNotification);

    // Closing from the title bar keeps both pending keys, so a later Save can still apply them.
    PreferenceController prefs(t.settings);
    prefs.showDialog();
    prefs.window()->close();
    EXPECT_TRUE(t.settings.objectForKey(kAdvancedModeNew).isValid());
    EXPECT_TRUE(t.settings.objectForKey(kPDPRuleBaseNew).isValid());

    prefs.showDialog();
    uitest::type(prefs.window(), "addressField", "changed");
    // Cancel removes both pending keys, drops the typed address and sends no notification.
    click(prefs.window(), "cancelButton");
    EXPECT_FALSE(prefs.window()->isVisible());
    EXPECT_FALSE(t.settings.objectForKey(kAdvancedModeNew).isValid());
    EXPECT_FALSE(t.settings.objectForKey(kPDPRuleBaseNew).isValid());
    EXPECT_EQ(t.settings.stringForKey(kServerAddress), QStringLiteral("host"));
    EXPECT_TRUE(updates.objects.isEmpty());

    // Escape is Cancel.
    t.settings.setBool(true, kAdvancedModeNew);
    prefs.showDialog();
    QTest::keyClick(prefs.window(), Qt::Key_Escape);
    EXPECT_FALSE(prefs.window()->isVisible());
    EXPECT_FALSE(t.settings.objectForKey(kAdvancedModeNew).isValid());
}

TEST(PreferencesWindowTest, ASaveThatCannotBeWrittenIsToldAndStillApplies) {
    // The settings file's directory cannot be made: its parent is a file, which
    // holds for root as well.
    testsupport::TempDir dir;
    // A regular file sits where the settings directory must go, so the save cannot create it.
    testsupport::writeFile(dir.file("not-a-directory"), "x");
    const QString path = QString::fromStdString(dir.file("not-a-directory/settings.json"));
    platform::Settings settings(path, QString());
    PreferenceController prefs(settings);
    prefs.showDialog();
    uitest::NotificationRecorder updates(kPreferencesUpdatedNotification);
    QString text;
    // Records the alert text and accepts it, so the blocking alert returns and the save can go on.
    uitest::whenModalOpens([&](QWidget *modal) {
        auto *alert = qobject_cast<QMessageBox *>(modal);
        ASSERT_NE(alert, nullptr);
        text = alert->text();
        alert->accept();
    });
    click(prefs.window(), "manualRadioButton");
    uitest::type(prefs.window(), "addressField", "pdp.example.test:8443");
    click(prefs.window(), "saveButton");
    // The alert names the path that failed.
    EXPECT_TRUE(text.contains("could not be saved") && text.contains(path)) << text.toStdString();
    // The window still closes and the change is still announced as a server change.
    EXPECT_FALSE(prefs.window()->isVisible());
    ASSERT_EQ(updates.objects.size(), 1);
    EXPECT_EQ(updates.objects.first(), QVariant(true));
    // The in-memory value holds the host only; ":8443" was split off into the port.
    EXPECT_EQ(settings.stringForKey(kServerAddress), QStringLiteral("pdp.example.test"));
}

TEST(PreferencesWindowTest, ResetAsksFirst) {
    // Runs once declining and once confirming the alert.
    for (const bool confirm : {false, true}) {
        SCOPED_TRACE(confirm ? "confirmed" : "declined");
        uitest::TestSettings t;
        store(t.settings, {.mode = 1, .address = "host", .port = 444});
        PreferenceController prefs(t.settings);
        prefs.showDialog();
        uitest::NotificationRecorder resets(kResetToDefaults);
        uitest::NotificationRecorder updates(kPreferencesUpdatedNotification);
        QString title, text;
        QStringList buttons;
        QString defaultButton;
        // Records the alert's title, text, buttons and default, then clicks the button chosen by
        // its text.
        uitest::whenModalOpens([&](QWidget *modal) {
            auto *alert = qobject_cast<QMessageBox *>(modal);
            ASSERT_NE(alert, nullptr);
            title = alert->windowTitle();
            text = alert->text();
            for (QAbstractButton *button : alert->buttons())
                buttons << button->text();
            defaultButton = alert->defaultButton() ? alert->defaultButton()->text() : QString();
            for (QAbstractButton *button : alert->buttons())
                if (button->text() == (confirm ? "Reset settings" : "Cancel")) button->click();
        });
        click(prefs.window(), "resetButton");

        EXPECT_EQ(title, QStringLiteral("Quorvin Sentrel"));
        EXPECT_EQ(text, QStringLiteral("Are you sure you want to reset to factory defaults?"));
        EXPECT_TRUE(buttons.contains("Reset settings") && buttons.contains("Cancel"))
            << buttons.join(',').toStdString();
        // The destructive choice is the default button.
        EXPECT_EQ(defaultButton, QStringLiteral("Reset settings"));
        // The window closes only when the reset is confirmed, and no preferences-updated
        // notification is sent either way.
        EXPECT_EQ(prefs.window()->isVisible(), !confirm);
        EXPECT_TRUE(updates.objects.isEmpty());
        if (confirm) {
            ASSERT_EQ(resets.objects.size(), 1);
            // A confirmed reset sends exactly one reset notification, whose object is false.
            EXPECT_EQ(resets.objects.first(), QVariant(false));
        } else {
            EXPECT_TRUE(resets.objects.isEmpty());
        }
        // The reset itself is the engine's: no setting changes here.
        EXPECT_EQ(t.settings.integerForKey(kServerPort), 444);
        EXPECT_EQ(t.settings.stringForKey(kServerAddress), QStringLiteral("host"));
    }
}

TEST(PreferencesWindowTest, SplitDefaultGw) {
    struct Case {
        const char *text;
        bool result;
        const char *host;
        qint64 port;
    };
    // Exactly one colon gives true, the host before the colon and a lenient port that skips spaces
    // and '+', stops at the first non-digit, keeps a minus, reads empty or non-numeric text as 0
    // and clamps overflow; no colon gives false and port 0, and " 12x" keeps port 0.
    const Case cases[] = {
        {"host", false, "host", 0},
        {"host:444", true, "host", 444},
        {"host:0", true, "host", 0},
        {"host:abc", true, "host", 0},
        {"host: +12x", true, "host", 12},
        {"host:-1", true, "host", -1},
        {"host:70000", true, "host", 70000},
        {"host:", true, "host", 0},
        {"a:b:c", false, "a:b:c", 99},
        {"", false, "", 0},
        {" 12x", false, " 12x", 0},
        {"host:99999999999999999999999", true, "host", std::numeric_limits<qint64>::max()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        QString text = QString::fromUtf8(c.text);
        // Preset to 99 so the two-colon case can show that port is not written.
        qint64 port = 99; // left alone only when the text has two colons or more
        EXPECT_EQ(PreferenceController::splitDefaultGw(text, port), c.result);
        EXPECT_EQ(text, QString::fromUtf8(c.host));
        EXPECT_EQ(port, c.port);
    }
}

TEST(PreferencesWindowTest, AWarningNextToTheAddressShowsWhatSaveWouldStore) {
    struct Case {
        const char *text;
        bool warned;
    };
    // Only ports 1 to 65535 pass; 0, 65536, trailing text, an empty port, a negative port, two
    // colons and the IPv6-like text with two colons are all warned, even where splitDefaultGw
    // finds a number.
    const Case cases[] = {
        {"host", false},    {"host:1", false},    {"host:65535", false}, {"10.0.0.1:8443", false},
        {"host:0", true},   {"host:65536", true}, {"host:abc", true},    {"host:", true},
        {"host:44x", true}, {"host:-5", true},    {"a:b:c", true},       {"fe80::1", true},
    };
    uitest::TestSettings t;
    store(t.settings, {.mode = 1, .address = "host", .port = 443});
    PreferenceController prefs(t.settings);
    prefs.showDialog();
    QLabel *warning = child<QLabel>(prefs.window(), "addressWarning");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uitest::type(prefs.window(), "addressField", QString::fromUtf8(c.text));
        EXPECT_EQ(warning->isVisible(), c.warned);
        // The warning text is empty exactly when the warning is hidden.
        EXPECT_EQ(warning->text().isEmpty(), !c.warned);
    }
    // Discovery stores no address: nothing to warn about.
    uitest::type(prefs.window(), "addressField", "host:0");
    // Switching to discovery hides the warning for host:0, and switching back to manual shows it
    // again.
    click(prefs.window(), "discoverRadioButton");
    EXPECT_FALSE(warning->isVisible());
    click(prefs.window(), "manualRadioButton");
    EXPECT_TRUE(warning->isVisible());
    // A stored bad port is flagged when the window opens.
    click(prefs.window(), "saveButton");
    prefs.showDialog();
    EXPECT_FALSE(warning->isVisible());
    // A bad port written straight into the store is shown as host:70000 and flagged as soon as the
    // window opens.
    t.settings.setInteger(70000, kServerPort);
    prefs.showDialog();
    EXPECT_EQ(child<QLineEdit>(prefs.window(), "addressField")->text(), QStringLiteral("host:70000"));
    EXPECT_TRUE(warning->isVisible());
}

TEST(PreferencesWindowTest, TheFrameIsKeptBetweenRuns) {
    uitest::TestSettings t;
    QRect frame;
    {
        // The block destroys the first controller, so the second can only get the frame through
        // the shared store.
        PreferenceController prefs(t.settings);
        prefs.showDialog();
        prefs.window()->setGeometry(120, 140, 520, 360);
        frame = prefs.window()->geometry();
        prefs.window()->close();
    }
    PreferenceController again(t.settings);
    again.showDialog();
    EXPECT_EQ(again.window()->geometry(), frame);
}

TEST(PreferencesWindowTest, TheRuleBaseEditorSetsThePendingKeysAndTheAddressField) {
    uitest::TestSettings t;
    store(t.settings, {.mode = 1, .address = "host", .port = 443, .advanced = false});
    PreferenceController prefs(t.settings);
    prefs.showDialog();
    // The rule-base editor opens as a modal window that the controller exposes while it is open.
    click(prefs.window(), "advancedButton");
    AdvancedController *editor = prefs.advancedController();
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->window()->isVisible());
    EXPECT_TRUE(editor->window()->isModal());
    // Ticking use-advanced and pressing OK sets the pending advanced key; after events settle, the
    // controller no longer exposes an editor.
    click(editor->window(), "useAdvancedCheckBox");
    click(editor->window(), "okButton");
    uitest::settle();
    EXPECT_EQ(prefs.advancedController(), nullptr);
    EXPECT_TRUE(t.settings.boolForKey(kAdvancedModeNew));
    EXPECT_FALSE(child<QLineEdit>(prefs.window(), "addressField")->isEnabled());
    // Going through discovery and back keeps the field off while advanced mode is pending.
    click(prefs.window(), "discoverRadioButton");
    click(prefs.window(), "manualRadioButton");
    EXPECT_FALSE(child<QLineEdit>(prefs.window(), "addressField")->isEnabled());

    uitest::NotificationRecorder updates(kPreferencesUpdatedNotification);
    // Saving makes the pending advanced mode current and reports a server change; the stored rule
    // base is an empty list.
    click(prefs.window(), "saveButton");
    ASSERT_EQ(updates.objects.size(), 1);
    EXPECT_TRUE(updates.objects.first().toBool());
    EXPECT_TRUE(t.settings.boolForKey(kAdvancedMode));
    EXPECT_EQ(t.settings.arrayForKey(kPDPRuleBase), QVariantList());
}

TEST(PreferencesWindowTest, ClosingTheWindowClosesTheRuleBaseEditor) {
    uitest::TestSettings t;
    store(t.settings, {.mode = 1, .address = "host", .port = 443});
    PreferenceController prefs(t.settings);
    prefs.showDialog();
    click(prefs.window(), "advancedButton");
    // QPointer becomes null when the editor is deleted, which is how the test sees it close along
    // with the window.
    QPointer<AdvancedController> editor = prefs.advancedController();
    ASSERT_TRUE(editor);
    // The tick is never confirmed with OK.
    click(editor->window(), "useAdvancedCheckBox");
    prefs.window()->close();
    uitest::settle();
    // Closing the preferences window deletes the editor, and the unconfirmed tick leaves no
    // pending key.
    EXPECT_TRUE(editor.isNull());
    EXPECT_EQ(prefs.advancedController(), nullptr);
    // Nothing was confirmed, so nothing is pending.
    EXPECT_FALSE(t.settings.objectForKey(kAdvancedModeNew).isValid());
}
