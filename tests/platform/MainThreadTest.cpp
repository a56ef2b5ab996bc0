#include "platform/MainThread.h"
#include "platform/OperationQueue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <thread>
#include <vector>

using sentrel::platform::postToMainThread;

namespace {

// Runs the main loop until the condition holds or ten seconds pass.
template <typename Condition> bool processEventsUntil(Condition condition) {
    QDeadlineTimer deadline(10000);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return condition();
}

TEST(MainThreadTest, PostedCallsRunOnTheMainThreadInPostingOrder) {
    std::vector<int> order; // touched only on the main thread
    bool allOnMain = true;
    auto record = [&](int value) {
        return [&, value] {
            allOnMain = allOnMain && QThread::currentThread() == QCoreApplication::instance()->thread();
            order.push_back(value);
        };
    };

    // From a plain thread, from the operation queue, and from the main thread
    // itself, each posting after the previous one has posted.
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i)
            postToMainThread(record(i));
    });
    worker.join();
    {
        sentrel::platform::OperationQueue queue;
        for (int i = 100; i < 200; ++i)
            queue.addOperation([&, i] { postToMainThread(record(i)); });
        queue.waitUntilAllOperationsAreFinished();
    }
    postToMainThread(record(200));
    EXPECT_TRUE(order.empty()) << "a posted call ran before returning to the event loop";

    ASSERT_TRUE(processEventsUntil([&] { return order.size() == 201; }));
    for (int i = 0; i <= 200; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_TRUE(allOnMain);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
