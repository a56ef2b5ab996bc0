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
#include "ui/TrayWatcher.h"

using namespace sentrel;
using uitest::trayIconWidget;

namespace {

// The display starts without a tray.
uitest::PrivateDesktop g_desktop(false);

bool iconInTray(NACMenuController &controller) {
    return trayIconWidget() != nullptr && controller.trayWatcher().trayAvailable();
}

TEST(LateTrayIntegrationTest, TheIconAppearsWithATrayThatStartsLaterAndReturnsWithIt) {
    if (const std::string missing = g_desktop.missing(); !missing.empty()) GTEST_SKIP() << missing;
    NACMenuController controller;
    controller.trayWatcher().watch(200);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.trayWatcher().trayMissingReported(); }, 5000));
    EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_EQ(trayIconWidget(), nullptr);

    ASSERT_TRUE(g_desktop.display->startTray());
    ASSERT_TRUE(QTest::qWaitFor([&] { return iconInTray(controller); }, 10000))
        << "the status icon did not come with the tray";
    // With the tray there, nothing looks for it on a timer.
    EXPECT_EQ(controller.trayWatcher().recheckInterval(), 0);

    g_desktop.display->stopTray();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller.trayWatcher().trayAvailable(); }, 10000))
        << "the tray's leaving went unnoticed";
    ASSERT_TRUE(g_desktop.display->startTray());
    ASSERT_TRUE(QTest::qWaitFor([&] { return iconInTray(controller); }, 10000))
        << "the status icon did not return with the tray";
}

} // namespace
