// Why the tray agent is not connected, as its user meets it: on a private X
// display with trayer as the tray, the status icon's tooltip says why the last
// attempt failed, and what the user must act on comes as one notification,
// however often the agent tries again meanwhile.
#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "PdpSimProcess.h"
#include "TestSupport.h"
#include "Tinyproxy.h"
#include "agent/AgentStatus.h"
#include "engine/AGKeychain.h"
#include "engine/Engine.h"
#include "engine/EngineConstants.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"
#include "support/UiTestSupport.h"
#include "support/XvfbSession.h"
#include "ui/FingerprintController.h"
#include "ui/NACMenuController.h"
#include "ui/PasswordAuthController.h"
#include "ui/TrayAgent.h"
#include "ui/UserNotifier.h"

using namespace sentrel;
using testsupport::PdpSimProcess;
using uitest::child;
using uitest::trayIconWidget;

namespace {

uitest::PrivateDesktop g_desktop;

// The agent's engine, trying again every 2 seconds instead of every 30, through
// the proxy it is given.
class QuickEngine : public Engine {
public:
    QuickEngine(const QString &proxy, int proxyPort) {
        setReconnectInterval(2.0);
        if (!proxy.isEmpty()) setProxy(proxy, proxyPort);
    }
};

class TrayFailures : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string missing = g_desktop.missing(); !missing.empty()) GTEST_SKIP() << missing;
    }

    // The tray agent against 127.0.0.1:port, through the proxy if one is
    // named; with no server address at all for port 0.
    void start(int port, const QString &proxy = QString(), int proxyPort = 0) {
        platform::Settings &settings = platform::Settings::standard();
        settings.setInteger(1, kServerMode);
        if (port == 0) {
            settings.removeObjectForKey(kServerAddress);
        } else {
            settings.setObject(QStringLiteral("127.0.0.1"), kServerAddress);
            settings.setInteger(port, kServerPort);
        }
        agent = std::make_unique<TrayAgent>();
        controller().setEngineFactory([proxy, proxyPort] { return std::make_unique<QuickEngine>(proxy, proxyPort); });
        notifications = std::make_unique<QSignalSpy>(&controller().notifier(), &UserNotifier::delivering);
        agent->start(3000);
        ASSERT_TRUE(QTest::qWaitFor([] { return trayIconWidget() != nullptr; }, 10000)) << "no status icon";
    }

    void TearDown() override {
        if (agent) {
            agent->requestQuit();
            agent->shutDown();
        }
    }

    NACMenuController &controller() { return agent->controller(); }
    QString tooltip() { return controller().statusItem()->toolTip(); }
    // Waits for text in the tooltip, then for that many more attempts.
    bool tooltipSaysAcrossAttempts(const QString &text, int attempts) {
        if (!QTest::qWaitFor([&] { return tooltip().contains(text); }, 20000)) return false;
        int seen = 0;
        QObject::connect(controller().engine(), &Engine::failureReported, &controller(), [&seen] { ++seen; });
        return QTest::qWaitFor([&] { return seen >= attempts; }, 20000) && tooltip().contains(text);
    }
    int notificationsWith(const QString &text) {
        int n = 0;
        for (const QList<QVariant> &call : *notifications)
            if (call.at(0).toString().contains(text)) ++n;
        return n;
    }

    std::unique_ptr<TrayAgent> agent;
    std::unique_ptr<QSignalSpy> notifications;
};

TEST_F(TrayFailures, ARefusedProxyIsToldOnce) {
    if (!testsupport::haveProgram("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
    testsupport::TempDir dir;
    PdpSimProcess sim(dir.file("pdp"), {});
    ASSERT_TRUE(sim.started()) << sim.error();
    // The proxy tunnels to another port only: it refuses the server's.
    testsupport::TempDir proxyDir;
    testsupport::Tinyproxy proxy(proxyDir.path(), sim.port() + 1);
    ASSERT_TRUE(proxy.ready()) << proxy.output();
    ASSERT_NO_FATAL_FAILURE(start(sim.port(), QStringLiteral("127.0.0.1"), proxy.port()));
    const QString refused = QStringLiteral("the proxy refused to open a tunnel to the server");
    ASSERT_TRUE(tooltipSaysAcrossAttempts(refused, 2)) << tooltip().toStdString();
    EXPECT_TRUE(tooltip().startsWith(QStringLiteral("Disconnected\nServer: 127.0.0.1\n\nCannot connect to "
                                                    "127.0.0.1:%1 through the HTTP proxy 127.0.0.1:%2")
                                         .arg(sim.port())
                                         .arg(proxy.port())))
        << tooltip().toStdString();
    EXPECT_TRUE(controller().statusMenu()->actions().at(NACMenuController::kStatusItem)->toolTip().contains(refused));
    EXPECT_EQ(notificationsWith(refused), 1);
    EXPECT_TRUE(sim.requestTypes().empty());
}

TEST_F(TrayFailures, ARejectedCertificateIsToldOnceWithTheWayBack) {
    testsupport::TempDir dir;
    PdpSimProcess sim(dir.file("pdp"), {});
    ASSERT_TRUE(sim.started()) << sim.error();
    ASSERT_NO_FATAL_FAILURE(start(sim.port()));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return controller().fingerPrintController() && controller().fingerPrintController()->isVisible(); },
        20000))
        << "no fingerprint dialog";
    QPushButton *reject = child<QPushButton>(controller().fingerPrintController(), "dontTrustButtonLabel");
    ASSERT_NE(reject, nullptr);
    QTest::mouseClick(reject, Qt::LeftButton);
    const QString rejected = QStringLiteral("is not trusted: you rejected its certificate");
    ASSERT_TRUE(tooltipSaysAcrossAttempts(rejected, 2)) << tooltip().toStdString();
    EXPECT_TRUE(tooltip().contains(QStringLiteral("choose Connect in the status menu"))) << tooltip().toStdString();
    EXPECT_EQ(notificationsWith(rejected), 1);
    // Not asked again by itself.
    EXPECT_EQ(controller().fingerPrintController(), nullptr);
}

TEST_F(TrayFailures, AnUnreachableServerIsShownWithoutNotifications) {
    // Nothing listens there.
    const int port = testsupport::freeLoopbackPort();
    ASSERT_NO_FATAL_FAILURE(start(port));
    const QString cannot = QStringLiteral("Cannot connect to 127.0.0.1:%1: ").arg(port);
    ASSERT_TRUE(tooltipSaysAcrossAttempts(cannot, 3)) << tooltip().toStdString();
    EXPECT_TRUE(tooltip().contains(QStringLiteral("Next attempt in "))) << tooltip().toStdString();
    EXPECT_EQ(controller().status()->state(), kQVStateDisconnected);
    // A server that may come back needs nothing of the user: no notification,
    // however many attempts fail.
    EXPECT_EQ(notificationsWith(cannot), 0);
}

TEST_F(TrayFailures, NoServerIsToldOnceAndStaysInTheTooltip) {
    ASSERT_NO_FATAL_FAILURE(start(0));
    const QString missing = QStringLiteral("No server: No \"Server Address\" is set in ");
    ASSERT_TRUE(QTest::qWaitFor([&] { return tooltip().contains(missing); }, 20000)) << tooltip().toStdString();
    // The agent keeps trying by itself meanwhile; the reason is no news.
    QTest::qWait(5000);
    EXPECT_TRUE(tooltip().contains(missing)) << tooltip().toStdString();
    EXPECT_EQ(notificationsWith(missing), 1);
}

TEST_F(TrayFailures, ASavedPasswordALockedKeyringKeepsIsExplainedBesideThePasswordWindow) {
    testsupport::TempDir dir;
    PdpSimProcess sim(dir.file("pdp"), {});
    ASSERT_TRUE(sim.started()) << sim.error();
    ASSERT_TRUE(AGKeychain::addKeychainItem(kKeychainItemName, kKeychainItemKind, QStringLiteral("alice"),
                                            platform::SecretText("secret")));
    platform::Settings::standard().setObject(QStringLiteral("alice"), kDefaultUserName);
    ASSERT_TRUE(g_desktop.service->lockCollection());
    ASSERT_NO_FATAL_FAILURE(start(sim.port()));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return controller().fingerPrintController() && controller().fingerPrintController()->isVisible(); },
        20000))
        << "no fingerprint dialog";
    QTest::mouseClick(child<QPushButton>(controller().fingerPrintController(), "trustButtonLabel"), Qt::LeftButton);

    // Nobody can unlock the keyring here: the password is asked for, and the
    // user learns why the saved one was not used.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return controller().passAuthController() && controller().passAuthController()->isVisible(); },
        20000))
        << "no password window";
    const QString why = QStringLiteral("The password saved for alice could not be read from the keyring (");
    ASSERT_TRUE(QTest::qWaitFor([&] { return tooltip().contains(why); }, 10000)) << tooltip().toStdString();
    EXPECT_TRUE(tooltip().contains(QStringLiteral("locked"))) << tooltip().toStdString();
    EXPECT_EQ(notificationsWith(why), 1);
    // Nothing was sent in the saved password's place.
    EXPECT_EQ(sim.requestTypes(),
              (std::vector<std::string>{"NACHello", "NacGetSupportedAuthenticationMethods"}));
}

} // namespace
