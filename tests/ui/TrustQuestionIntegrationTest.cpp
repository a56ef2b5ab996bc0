// The fingerprint dialog against a real engine and the simulator: the server's
// certificate changes while the dialog is open. The dialog must then ask about
// the certificate the engine waits for, an answer about the earlier one must
// count for nothing, and the current one must stay answerable.
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include "PdpSimProcess.h"
#include "TestSupport.h"
#include "engine/DBManager.h"
#include "engine/Engine.h"
#include "support/UiTestSupport.h"
#include "ui/FingerprintController.h"
#include "ui/NACMenuController.h"

using namespace sentrel;
using testsupport::PdpSimProcess;

namespace {

const QString kHost = QStringLiteral("127.0.0.1");
const QString kOldWords = QStringLiteral("ACE ACE ACE ACE ACE ACE ACE ACE ACE ACE ACE ACE");

bool dialogShows(NACMenuController &controller, const std::string &fingerprint) {
    return QTest::qWaitFor(
        [&] {
            FingerprintController *dialog = controller.fingerPrintController();
            return dialog && dialog->isVisible() && dialog->getFingerprint().toStdString() == fingerprint;
        },
        30000);
}

TEST(TrustQuestionIntegrationTest, TheDialogFollowsTheQuestionTheEngineWaitsFor) {
    testsupport::TempDir dir;
    auto first = std::make_unique<PdpSimProcess>(dir.file("first"), std::vector<std::string>{});
    ASSERT_TRUE(first->started()) << first->error();
    const int port = first->port();
    const std::string firstFingerprint = first->fingerprint();
    const QString cn = QString::fromStdString(first->cn());

    NACMenuController controller;
    auto engine = std::make_unique<Engine>();
    engine->setServerHost(kHost, port);
    // An earlier approval of this host under the same name: both certificates
    // the test shows are changed ones.
    engine->database().setCN(cn, kHost);
    engine->database().setFingerprint(kOldWords, cn);
    controller.adoptEngine(std::move(engine));
    Engine &agent = *controller.engine();

    agent.run();
    ASSERT_TRUE(dialogShows(controller, firstFingerprint));
    FingerprintController *dialog = controller.fingerPrintController();
    EXPECT_TRUE(dialog->fingerprintChanged());

    // The server's certificate changes while the question is open.
    first.reset();
    PdpSimProcess second(dir.file("second"), {}, port);
    ASSERT_TRUE(second.started()) << second.error();
    ASSERT_NE(second.fingerprint(), firstFingerprint);
    agent.run();
    ASSERT_TRUE(dialogShows(controller, second.fingerprint()));
    EXPECT_EQ(controller.fingerPrintController(), dialog);
    EXPECT_TRUE(dialog->fingerprintChanged());
    EXPECT_TRUE(controller.isReshowing());

    // An answer about the first certificate (given just before the dialog
    // changed) approves nothing and leaves the current question on screen.
    controller.fpCtrl(dialog, 1, QString::fromStdString(firstFingerprint), cn);
    QTest::qWait(300);
    ASSERT_EQ(controller.fingerPrintController(), dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->getFingerprint().toStdString(), second.fingerprint());
    EXPECT_EQ(agent.database().fingerprintForCN(cn), kOldWords);
    ASSERT_TRUE(agent.openTrustQuestion().has_value());

    // The question on screen is the one the engine acts on.
    QTest::mouseClick(dialog->findChild<QPushButton *>("trustButtonLabel"), Qt::LeftButton);
    EXPECT_EQ(agent.database().fingerprintForCN(cn).toStdString(), second.fingerprint());
    EXPECT_TRUE(second.waitForRequests("NACHello", 1)) << second.output();
    EXPECT_EQ(controller.fingerPrintController(), nullptr);
    controller.disconnectAction();
    uitest::settle();
}

} // namespace
