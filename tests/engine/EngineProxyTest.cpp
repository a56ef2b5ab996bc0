// The proxy reaches a live session between exchanges, never in the middle of one.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <future>
#include <string>

#include "TestSupport.h"
#include "ccc/ccc.h"
#include "platform/OperationQueue.h"
#include "support/EngineTestEnvironment.h"
#include "support/TestEngine.h"

using enginetest::TestEngine;

TEST(EngineProxyTest, ALiveSessionTakesTheProxyAfterTheRunningExchange) {
    TestEngine engine;
    engine.setServerHost(QStringLiteral("127.0.0.1"), testsupport::freeLoopbackPort());
    ASSERT_TRUE(engine.initialize(false));

    // The two promises hand the test's thread and the queue's worker back and forth: running says
    // the operation has started, release lets it finish, so setProxy lands while the exchange is
    // in progress.
    std::promise<void> release;
    std::promise<void> running;
    std::string seenDuring = "unset";
    engine.addOperation("exchange", [&] {
        running.set_value();
        release.get_future().wait();
        // Read only after release, so an empty string shows the proxy did not reach the session
        // during this operation.
        seenDuring = engine.session()->proxy_host;
    });
    running.get_future().wait();
    // If setProxy waited for the running operation, the test would hang, since release is set only
    // afterwards.
    engine.setProxy(QStringLiteral("proxy.test"), 3128);
    EXPECT_EQ(engine.proxy(), QStringLiteral("proxy.test"));
    release.set_value();
    // Once the queue is drained, the proxy has reached the session between operations.
    engine.operationQueue().waitUntilAllOperationsAreFinished();
    EXPECT_EQ(seenDuring, "");
    EXPECT_STREQ(engine.session()->proxy_host, "proxy.test");
    EXPECT_EQ(engine.session()->proxy_port, 3128);

    // Without a session the next one takes it at creation.
    engine.addOperation("resetSession", [&] { engine.resetSession(); });
    // Waiting here ensures no session exists when setProxy runs, so initialize must apply it.
    engine.operationQueue().waitUntilAllOperationsAreFinished();
    engine.setProxy(QStringLiteral("other.test"), 8080);
    ASSERT_TRUE(engine.initialize(false));
    EXPECT_STREQ(engine.session()->proxy_host, "other.test");
}

int main(int argc, char **argv) {
    enginetest::usePrivateXdgDirectories();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
