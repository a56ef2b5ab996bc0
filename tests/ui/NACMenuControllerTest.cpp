// The status-bar controller driven by state reports and by its menu and
// dialogs: icon slots, tooltips and item texts per state, the animation, the
// dialogs it opens and closes, notifications, the missing tray, the first-run
// copy of the fingerprint database and the preferences it applies.
#include "ui/NACMenuController.h"
#include "ui/TrayWatcher.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include "TestSupport.h"
#include "engine/DBManager.h"
#include "engine/Engine.h"
#include "engine/EngineConstants.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"
#include "support/UiTestEnvironment.h"
#include "ui/StatusImages.h"
#include "ui/UserNotifier.h"

using namespace sentrel;

namespace {

// The fixture engine's host; the fingerprint dialog must report this address even after its
// question changes.
const QString kHost = QStringLiteral("127.0.0.1");
const QString kWords = QStringLiteral("ROME SLED TOGO HURL BIAS FLOG OAT SAC JAM DRAB LENT BERG");

// Each test gets a controller that owns an engine aimed at a loopback port, so a state report
// never waits on a real server.
class NACMenuControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing listens there: an engine that gets going fails at once.
        auto engine = std::make_unique<Engine>();
        engine->setServerHost(kHost, testsupport::freeLoopbackPort());
        controller.adoptEngine(std::move(engine));
    }

    // Menu positions come from the controller's index constants, so the menu order is fixed.
    QAction *item(int index) { return controller.statusMenu()->actions().at(index); }
    QString tooltip() { return controller.statusItem()->toolTip(); }

    // The whole visible state for one report: icon slot, tooltip, status text, and which of
    // connect and disconnect is shown.
    struct Display {
        int slot;
        QString tooltip;
        QString status;
        bool connectShown;
        bool disconnectShown;
    };
    // Checks all five parts together, so each step proves that no part was left over from the
    // previous state.
    void expectDisplay(const Display &d) {
        EXPECT_EQ(controller.statusImageSlot(), d.slot);
        EXPECT_EQ(tooltip(), d.tooltip);
        EXPECT_EQ(item(NACMenuController::kStatusItem)->text(), d.status);
        EXPECT_EQ(item(NACMenuController::kConnectItem)->isVisible(), d.connectShown);
        EXPECT_EQ(item(NACMenuController::kDisconnectItem)->isVisible(), d.disconnectShown);
    }
    // The engine's host as the tooltips show it.
    QString server() { return controller.engine()->getHost(); }

    NACMenuController controller;
};

TEST_F(NACMenuControllerTest, StartsDisconnectedWithTheMenuItemsInTheirPlaces) {
    NACMenuController fresh;
    // Seven status images, and each must render at 16 by 16.
    EXPECT_EQ(fresh.statusIcons().size(), 7);
    for (const QIcon &icon : fresh.statusIcons())
        EXPECT_FALSE(icon.pixmap(16, 16).isNull());
    // Slot 4 is the disconnected image, the same slot the disconnected report selects below.
    EXPECT_EQ(fresh.statusImageSlot(), 4);
    // Before any report, the server part reads "...".
    EXPECT_EQ(fresh.statusItem()->toolTip(), "Status: Disconnected\nServer: ...");
    QList<QAction *> items = fresh.statusMenu()->actions();
    EXPECT_EQ(items.at(3)->text(), "Status: Disconnected");
    EXPECT_EQ(items.at(3)->toolTip(), "Server: ...");
    // In a fresh menu the item at index 1 is visible and the one at index 2 hidden, matching the
    // disconnected display.
    EXPECT_TRUE(items.at(1)->isVisible());
    EXPECT_FALSE(items.at(2)->isVisible());
    // The status menu also serves as the status item's context menu.
    EXPECT_EQ(fresh.statusItem()->contextMenu(), fresh.statusMenu());
    EXPECT_TRUE(items.contains(fresh.quitItem()));
    EXPECT_TRUE(items.contains(fresh.aboutItem()));
    EXPECT_TRUE(items.contains(fresh.preferencesItem()));
}

TEST_F(NACMenuControllerTest, EachStateReportSetsIconTooltipAndItems) {
    struct Step {
        int state;
        QVariant data;
        Display expected;
    };
    const QString s = server();
    // Steps run in order, and each one's expected slot depends on the one before: connecting keeps
    // slot 0 after connected and slot 4 after disconnected.
    const Step steps[] = {
        {kQVStateConnected, {}, {0, "Connected\nServer:  " + s, "Status: Connected", false, true}},
        // Connecting without animation keeps the image it had.
        {kQVStateConnecting, false, {0, "Connecting\nServer: " + s, "Status: Connecting", false, true}},
        {kQVStateDisconnected, {}, {4, "Disconnected\nServer: " + s, "Status: Disconnected", true, false}},
        {kQVStateConnecting, QVariant(), {4, "Connecting\nServer: " + s, "Status: Connecting", false, true}},
        // Unknown numbers and state 0 change nothing.
        {99, {}, {4, "Connecting\nServer: " + s, "Status: Connecting", false, true}},
        {kQVStateNone, {}, {4, "Connecting\nServer: " + s, "Status: Connecting", false, true}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.state);
        controller.handleState(step.state, step.data);
        expectDisplay(step.expected);
        // No step passes true, so none of them starts the animation.
        EXPECT_FALSE(controller.isAnimating());
    }
    // Switching states never relabels the connect item.
    EXPECT_EQ(item(NACMenuController::kConnectItem)->text(), "Connect");
}

TEST_F(NACMenuControllerTest, TheAnimationResumesAtTheFrameWhereItStopped) {
    controller.handleState(kQVStateConnecting, true);
    ASSERT_TRUE(controller.isAnimating());
    // iconIndex is a static frame counter; each handler call shows the current frame and then
    // advances it modulo 3. For example, with first = 1 the calls show 1 and then 2.
    const int first = NACMenuController::iconIndex();
    controller.animationHandler();
    EXPECT_EQ(controller.statusImageSlot(), first);
    controller.animationHandler();
    EXPECT_EQ(controller.statusImageSlot(), (first + 1) % 3);
    controller.handleState(kQVStateConnected, {});
    EXPECT_FALSE(controller.isAnimating());
    // A stopped animation shows no further frame.
    controller.animationHandler();
    // After connected the slot stays 0, because a stopped handler neither draws nor advances.
    EXPECT_EQ(controller.statusImageSlot(), 0);

    controller.handleState(kQVStateConnecting, true);
    controller.animationHandler();
    // The counter was not reset by the stop, so the next frame is (first + 2) % 3; with first = 1
    // that is 0, followed by 1.
    EXPECT_EQ(controller.statusImageSlot(), (first + 2) % 3);
    controller.animationHandler();
    EXPECT_EQ(controller.statusImageSlot(), first);
    // And the timer drives it every half second.
    const int next = NACMenuController::iconIndex();
    // Waits up to two seconds for the timer to move the shared counter on its own.
    ASSERT_TRUE(QTest::qWaitFor([&] { return NACMenuController::iconIndex() != next; }, 2000));
}

TEST_F(NACMenuControllerTest, CredentialsDialogFollowsTheStates) {
    // With false, the credentials dialog opens with saving the password disabled, and the re-show
    // timer starts.
    controller.handleState(kQVStateNeedCredentials, false);
    QPointer<PasswordAuthController> dialog = controller.passAuthController();
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->savePasswordEnabled());
    EXPECT_TRUE(controller.isReshowing());
    // The re-show brings a closed dialog back.
    dialog->close();
    // reshowHandler shows the dialog again after the user closed it.
    controller.reshowHandler();
    EXPECT_TRUE(dialog->isVisible());

    controller.handleState(kQVStateAuthenticated, {});
    EXPECT_EQ(controller.passAuthController(), nullptr);
    EXPECT_FALSE(controller.isReshowing());
    // The dialog is released with a deferred delete, so the QPointer only becomes null once those
    // posted events are processed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(dialog);
}

TEST_F(NACMenuControllerTest, WrongCredentialsWithNoDialogOpenOpensOneMarkedFailed) {
    // True enables saving the password; a wrong-credentials report also shows the failure message.
    controller.handleState(kQVStateWrongCredentials, true);
    PasswordAuthController *dialog = controller.passAuthController();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->savePasswordEnabled());
    auto *message = dialog->findChild<QLabel *>("messageField");
    EXPECT_TRUE(message->isVisible());
    // The exact text, with no space after the colon.
    EXPECT_EQ(message->text(), "Authentication failed:bad credentials");
    // A second rejection reuses the dialog.
    controller.handleState(kQVStateWrongCredentials, false);
    EXPECT_EQ(controller.passAuthController(), dialog);
    // Disconnected closes it.
    controller.handleState(kQVStateDisconnected, {});
    EXPECT_EQ(controller.passAuthController(), nullptr);
}

TEST_F(NACMenuControllerTest, CancellingTheCredentialsShowsDisconnected) {
    controller.handleState(kQVStateConnecting, true);
    controller.handleState(kQVStateNeedCredentials, true);
    QPushButton *cancel = controller.passAuthController()->findChild<QPushButton *>("cancelButton");
    // Cancelling shows the disconnected display itself, without a report from the engine, and ends
    // the re-show.
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_EQ(controller.passAuthController(), nullptr);
    EXPECT_FALSE(controller.isReshowing());
    expectDisplay({4, "Disconnected\nServer: " + server(), "Status: Disconnected", true, false});
}

// The open dialog always shows the question the engine waits for.
TEST_F(NACMenuControllerTest, ASecondFingerprintRequestReplacesTheQuestionOfTheOpenDialog) {
    controller.verifyFingerprint(kWords, "pdp.example.test", false);
    FingerprintController *dialog = controller.fingerPrintController();
    ASSERT_NE(dialog, nullptr);
    // The second request reuses the open dialog and replaces its words, name and changed flag.
    controller.verifyFingerprint("OTHER WORDS", "other.example.test", true);
    EXPECT_EQ(controller.fingerPrintController(), dialog);
    EXPECT_EQ(dialog->getFingerprint(), "OTHER WORDS");
    EXPECT_EQ(dialog->getCN(), "other.example.test");
    EXPECT_TRUE(dialog->fingerprintChanged());
    // The host stays the engine's address even though the common name changed.
    EXPECT_EQ(dialog->host(), kHost);
    EXPECT_TRUE(controller.isReshowing());

    controller.handleState(kQVStateConnecting, true);
    // Declining while the connecting animation runs stops it and shows disconnected.
    QTest::mouseClick(dialog->findChild<QPushButton *>("dontTrustButtonLabel"), Qt::LeftButton);
    EXPECT_EQ(controller.fingerPrintController(), nullptr);
    EXPECT_FALSE(controller.isReshowing());
    expectDisplay({4, "Disconnected\nServer: " + server(), "Status: Disconnected", true, false});
    // A declined certificate is not stored in the engine's database.
    EXPECT_TRUE(controller.engine()->database().fingerprintForCN("other.example.test").isEmpty());
}

// The fingerprint dialog opens first and the credentials dialog after it; once the credentials are
// accepted, the re-show slot passes back to the fingerprint dialog.
TEST_F(NACMenuControllerTest, BothDialogsShareTheReshowSlot) {
    controller.verifyFingerprint(kWords, "pdp.example.test", false);
    controller.handleState(kQVStateNeedCredentials, true);
    // The dialog shown last owns the slot; answering it hands it to the other.
    controller.handleState(kQVStateAuthenticated, {});
    ASSERT_TRUE(controller.isReshowing());
    controller.fingerPrintController()->close();
    controller.reshowHandler();
    EXPECT_TRUE(controller.fingerPrintController()->isVisible());
}

TEST_F(NACMenuControllerTest, NotificationsGoToTheServiceWithoutATray) {
    // No tray-shown check has been set yet, so the notification goes to the notification service.
    controller.notifyUser("Upgrade required", 0, QVariant());
    EXPECT_EQ(controller.notifier().lastRoute(), UserNotifier::Route::NotificationService);
    // Replacing the check with one that reports a tray routes the next notification to the status
    // icon.
    controller.notifier().setTrayShown([] { return true; });
    controller.notifyUser("Upgrade required", 0, QVariant());
    EXPECT_EQ(controller.notifier().lastRoute(), UserNotifier::Route::StatusIcon);
}

TEST_F(NACMenuControllerTest, AMissingTrayIsReportedAndTheIconShownWhenOneAppears) {
    bool available = false;
    // The real tray check is replaced by a local flag, so the test decides when a tray is present.
    controller.trayWatcher().setTrayAvailableCheck([&] { return available; });
    controller.trayWatcher().watch(50);
    EXPECT_FALSE(controller.trayWatcher().trayMissingReported());
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.trayWatcher().trayMissingReported(); }, 2000));
    EXPECT_EQ(controller.notifier().lastRoute(), UserNotifier::Route::NotificationService);
    // While none is there it is looked for again, ever less often.
    ASSERT_GT(controller.trayWatcher().recheckInterval(), 0);
    // Each recheck without a tray lengthens the interval; the wait ends once it reaches at least
    // 2000.
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.trayWatcher().recheckInterval() >= 2000; }, 5000));
    // A tray that is announced is taken at once; with one there, nothing wakes
    // the agent to look for it.
    available = true;
    // The change notice is handled at once, without waiting for the next recheck.
    controller.trayWatcher().systemTrayChanged();
    EXPECT_TRUE(controller.trayWatcher().trayAvailable());
    EXPECT_TRUE(controller.statusItem()->isVisible());
    EXPECT_EQ(controller.trayWatcher().recheckInterval(), 0);
    // One that leaves is looked for from the first interval again.
    available = false;
    controller.trayWatcher().systemTrayChanged();
    EXPECT_FALSE(controller.trayWatcher().trayAvailable());
    // After the tray leaves, rechecking starts again at 1000, the first interval.
    EXPECT_EQ(controller.trayWatcher().recheckInterval(), 1000);
}

TEST_F(NACMenuControllerTest, QuitDisconnectsAndLetsGoOfTheEngine) {
    controller.handleState(kQVStateConnected, {});
    // Quitting is allowed, drops the connected display to disconnected, and detaches the
    // controller from the engine as its delegate.
    EXPECT_TRUE(controller.applicationShouldTerminate());
    expectDisplay({4, "Disconnected\nServer: " + server(), "Status: Disconnected", true, false});
    EXPECT_EQ(controller.engine()->delegate(), nullptr);
}

TEST_F(NACMenuControllerTest, SavedPreferencesReachTheEngineOnlyWhenTheServerChanged) {
    // Uses the shared standard settings; the mode keys are removed at the end so that later tests
    // start without them.
    platform::Settings &settings = platform::Settings::standard();
    settings.setInteger(1, kServerMode);
    settings.setObject(QStringLiteral("pdp.example.test"), kServerAddress);
    settings.setInteger(8443, kServerPort);

    // False means the server did not change, so the engine keeps the fixture host.
    controller.applyPreferences(QVariant(false));
    EXPECT_EQ(controller.engine()->host(), kHost);
    controller.applyPreferences(QVariant(true));
    EXPECT_EQ(controller.engine()->host(), "pdp.example.test");
    EXPECT_EQ(controller.engine()->port(), 8443);

    settings.setBool(true, kAdvancedMode);
    // With advanced mode set and no flag given, the engine is left with no host and reports "N/A".
    controller.applyPreferences(std::nullopt);
    EXPECT_EQ(controller.engine()->getHost(), "N/A");
    settings.removeObjectForKey(kAdvancedMode);
    settings.removeObjectForKey(kServerMode);
}

TEST(NACMenuControllerFirstRun, CopiesTheTemplateDatabaseOnlyWhenNoneExists) {
    testsupport::TempDir dir;
    const QString templateFile = QString::fromStdString(dir.file("Database.plist"));
    testsupport::writeFile(dir.file("Database.plist"), "template");
    const QString target = uitest::applicationSupportDirectory() + "/Database.plist";
    // Each case pairs an existing database (or none) with a template source and the contents
    // expected afterwards; nullptr means no file should exist.
    struct Case {
        const char *existing; // nullptr: no database yet
        QString source;
        const char *expected;
    } cases[] = {
        {nullptr, templateFile, "template"},
        {"approved", templateFile, "approved"},
        {nullptr, QString::fromStdString(dir.file("missing.plist")), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.existing ? c.existing : "none");
        // Every case starts from a clean target and an existing support directory.
        QFile::remove(target);
        QDir().mkpath(uitest::applicationSupportDirectory());
        if (c.existing) testsupport::writeFile(target.toStdString(), c.existing);
        // A new controller for each case, so each one runs first-time configuration from scratch.
        NACMenuController controller;
        controller.setTemplateDatabase(c.source);
        controller.firstTimeConfiguration();
        if (c.expected == nullptr) {
            EXPECT_FALSE(QFile::exists(target));
            continue;
        }
        EXPECT_EQ(testsupport::readFile(target.toStdString()), c.expected);
        if (c.existing == nullptr) {
            // A database copied from the template must not be readable by the group or by others;
            // an existing database's permissions are not checked.
            EXPECT_EQ(QFile(target).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
        }
    }
    // Removes the database so that other tests see no leftover copy.
    QFile::remove(target);
}

} // namespace
