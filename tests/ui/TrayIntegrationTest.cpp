// The whole tray agent as a user meets it: on a private X display with trayer
// as the system tray, a private secret service, against the policy-server
// simulator. The test finds the dialogs, approves the fingerprint and types the
// credentials through the widgets, waits for the connected state, quits from
// the tray icon's menu and checks that the simulator saw the logout.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "PdpSimProcess.h"
#include "TestSupport.h"
#include "engine/EngineConstants.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"
#include "support/UiTestSupport.h"
#include "support/XvfbSession.h"
#include "ui/NACMenuController.h"
#include "ui/TrayWatcher.h"
#include "ui/TrayAgent.h"

using namespace sentrel;
using testsupport::PdpSimProcess;
using uitest::child;
using uitest::trayIconWidget;

namespace {

uitest::PrivateDesktop g_desktop;

const char *const kUser = "alice";
const char *const kPassword = "tray s3cret";

QString topLevelWidgets() {
    QStringList names;
    for (QWidget *w : QApplication::topLevelWidgets())
        names << QStringLiteral("%1(%2)").arg(QString::fromLatin1(w->metaObject()->className()),
                                              w->isVisible() ? QStringLiteral("shown")
                                                             : QStringLiteral("hidden"));
    return names.join(QLatin1Char(' '));
}

std::string keyringLookup(const std::string &user) {
    std::string out;
    if (testsupport::runCommand(
            "secret-tool lookup label NAC description UserPwd account '" + user + "' 2>/dev/null", &out) != 0)
        return {};
    return out;
}

// The steps run inside the application's event loop, as they would for a user;
// a failed step ends the loop.
void runInEventLoop(const std::function<void()> &steps) {
    QTimer::singleShot(0, qApp, [steps] {
        steps();
        if (::testing::Test::HasFatalFailure()) QCoreApplication::exit(1);
    });
    QApplication::exec();
}

TEST(TrayIntegrationTest, ApprovesSignsInAndLogsOutOnQuitFromTheTrayMenu) {
    if (const std::string missing = g_desktop.missing(); !missing.empty()) GTEST_SKIP() << missing;
    testsupport::TempDir dir;
    PdpSimProcess sim(dir.file("pdp"), {"--user", std::string(kUser) + ":" + kPassword, "--allow-save", "1"});
    ASSERT_TRUE(sim.started()) << sim.error();
    // The shared main() gives the process private XDG directories.
    platform::Settings &settings = platform::Settings::standard();
    settings.setInteger(1, kServerMode);
    settings.setObject(QStringLiteral("127.0.0.1"), kServerAddress);
    settings.setInteger(sim.port(), kServerPort);

    auto agent = std::make_unique<TrayAgent>();
    NACMenuController &controller = agent->controller();
    runInEventLoop([&] {
        agent->start(3000);
        // trayer embeds the icon.
        ASSERT_TRUE(QTest::qWaitFor([] { return trayIconWidget() != nullptr; }, 10000))
            << "the status icon never appeared in the tray";
        EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
        EXPECT_FALSE(controller.trayWatcher().trayMissingReported());

        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return controller.fingerPrintController() && controller.fingerPrintController()->isVisible();
            },
            20000))
            << "no fingerprint dialog";
        FingerprintController *fingerprint = controller.fingerPrintController();
        EXPECT_EQ(child<QLabel>(fingerprint, "hostField")->text().toStdString(), sim.cn());
        EXPECT_EQ(child<QLabel>(fingerprint, "fingerprintField")->text().toStdString(), sim.fingerprint());
        QPushButton *trust = child<QPushButton>(fingerprint, "trustButtonLabel");
        ASSERT_NE(trust, nullptr);
        QTest::mouseClick(trust, Qt::LeftButton);

        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return controller.passAuthController() && controller.passAuthController()->isVisible(); },
            20000))
            << "no credentials dialog";
        PasswordAuthController *credentials = controller.passAuthController();
        QCheckBox *save = child<QCheckBox>(credentials, "savePasswordButton");
        ASSERT_NE(save, nullptr);
        EXPECT_TRUE(save->isEnabled());
        QTest::keyClicks(child<QLineEdit>(credentials, "usernameField"), kUser);
        QTest::keyClicks(child<QLineEdit>(credentials, "passwordField"), kPassword);
        save->setChecked(true);
        QPushButton *ok = child<QPushButton>(credentials, "okButton");
        ASSERT_NE(ok, nullptr);
        QTest::mouseClick(ok, Qt::LeftButton);

        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return controller.statusImageSlot() == 0 && !controller.isAnimating(); }, 20000))
            << controller.statusItem()->toolTip().toStdString();
        EXPECT_EQ(controller.statusItem()->toolTip().toStdString(), "Connected\nServer:  127.0.0.1");
        EXPECT_EQ(controller.passAuthController(), nullptr);
        EXPECT_EQ(keyringLookup(kUser), kPassword);

        // The menu opens from the icon in the tray, and Quit is chosen in it.
        QWidget *icon = trayIconWidget(false);
        ASSERT_NE(icon, nullptr) << "the status icon left the tray: " << topLevelWidgets().toStdString();
        QTest::mouseClick(icon, Qt::RightButton);
        QMenu *menu = controller.statusMenu();
        ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 5000)) << "the menu did not open";
        EXPECT_EQ(menu->actions().at(NACMenuController::kStatusItem)->text(), "Status: Connected");
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(controller.quitItem()).center());
    });
    agent->shutDown();

    ASSERT_TRUE(sim.waitForRequests("NacLogOut", 1));
    EXPECT_EQ(sim.requestTypes(),
              (std::vector<std::string>{"NACHello", "NacGetSupportedAuthenticationMethods",
                                        "NACuserNpassAuth", "NACSessionConfig", "NacLogOut"}));
}

} // namespace
