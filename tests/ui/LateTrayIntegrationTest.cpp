// The status icon on a desktop whose tray starts after the agent, and leaves
// and comes back while the agent runs: on a private X display where trayer is
// started and stopped by the test, with a private session bus.
#include <QSystemTrayIcon>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "TestSupport.h"
#include "support/UiTestSupport.h"
#include "support/XvfbSession.h"
#include "ui/NACMenuController.h"

using namespace sentrel;
using uitest::trayIconWidget;

namespace {

bool listingTests() {
    return testsupport::readFile("/proc/self/cmdline").find("--gtest_list_tests") != std::string::npos;
}

// The display (without a tray) and the bus must be this test's own before the
// shared main() creates the application.
struct PrivateDesktop {
    PrivateDesktop() {
        if (listingTests()) return;
        bus = std::make_unique<testsupport::PrivateSecretService>();
        display = std::make_unique<uitest::XvfbSession>(false);
        if (display->ok()) {
            setenv("DISPLAY", display->display().c_str(), 1);
            setenv("QT_QPA_PLATFORM", "xcb", 1);
        }
    }
    std::unique_ptr<testsupport::PrivateSecretService> bus;
    std::unique_ptr<uitest::XvfbSession> display;
};
PrivateDesktop g_desktop;

bool iconInTray(NACMenuController &controller) {
    return trayIconWidget() != nullptr && controller.trayAvailable();
}

TEST(LateTrayIntegrationTest, TheIconAppearsWithATrayThatStartsLaterAndReturnsWithIt) {
    if (!g_desktop.display->ok()) GTEST_SKIP() << g_desktop.display->error();
    if (!g_desktop.bus->ok()) GTEST_SKIP() << g_desktop.bus->error();
    NACMenuController controller;
    controller.watchSystemTray(200);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.trayMissingReported(); }, 5000));
    EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_EQ(trayIconWidget(), nullptr);

    ASSERT_TRUE(g_desktop.display->startTray());
    ASSERT_TRUE(QTest::qWaitFor([&] { return iconInTray(controller); }, 10000))
        << "the status icon did not come with the tray";
    // With the tray there, nothing looks for it on a timer.
    EXPECT_EQ(controller.trayRecheckInterval(), 0);

    g_desktop.display->stopTray();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller.trayAvailable(); }, 10000))
        << "the tray's leaving went unnoticed";
    ASSERT_TRUE(g_desktop.display->startTray());
    ASSERT_TRUE(QTest::qWaitFor([&] { return iconInTray(controller); }, 10000))
        << "the status icon did not return with the tray";
}

} // namespace
