/*
 * Checks the serial operation queue: calls run one at a time, in the order added, on a single
 * worker thread named Engine queue. Cancelling drops the calls not yet started, while the running
 * call and any uncancellable ones still finish. Waiting from inside a call returns, and destroying
 * the queue waits for the running call and drops the rest. Gate and Log let the tests hold a call
 * at a known point and collect what ran from any thread.
 */
#include "platform/OperationQueue.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using sentrel::platform::OperationQueue;

namespace {

// A one-shot gate a queued call can wait at while the test looks at the queue.
class Gate {
public:
    // The flag is set under the lock before notifying, so a wait that begins after open returns at
    // once instead of missing the wake-up.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Records what ran, from whichever thread.
class Log {
public:
    void add(int value) {
        std::lock_guard lock(mutex_);
        values_.push_back(value);
    }
    std::vector<int> values() {
        std::lock_guard lock(mutex_);
        return values_;
    }

private:
    std::mutex mutex_;
    std::vector<int> values_;
};

TEST(OperationQueueTest, RunsCallsOneAtATimeInOrderOnOneNamedThread) {
    OperationQueue queue;
    Log log;
    std::atomic<int> active{0};
    std::atomic<int> maxActive{0};
    std::mutex idsMutex;
    std::vector<std::thread::id> ids;
    std::string name;
    for (int i = 0; i < 200; ++i) {
        queue.addOperation([&, i] {
            // Tracks the most calls seen running at once; any overlap between calls would push it
            // above 1.
            maxActive = std::max(maxActive.load(), ++active);
            {
                std::lock_guard lock(idsMutex);
                ids.push_back(std::this_thread::get_id());
                if (i == 0) {
                    char buffer[16] = {};
                    // Read on the first call only; the 16-byte buffer matches the Linux limit on
                    // thread names, terminator included.
                    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
                    name = buffer;
                }
            }
            // Pausing on every 50th call gives a second worker, if one existed, time to overlap.
            if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            log.add(i);
            --active;
        });
    }
    queue.waitUntilAllOperationsAreFinished();

    std::vector<int> expected(200);
    for (int i = 0; i < 200; ++i)
        expected[i] = i;
    EXPECT_EQ(log.values(), expected);
    EXPECT_EQ(maxActive.load(), 1);
    EXPECT_EQ(queue.operationCount(), 0);
    EXPECT_EQ(name, "Engine queue");
    for (std::thread::id id : ids) {
        EXPECT_EQ(id, ids.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(OperationQueueTest, CancelDropsQueuedCallsAndLetsTheRunningOneFinish) {
    OperationQueue queue;
    Log log;
    Gate started;
    Gate release;
    queue.addOperation([&] {
        started.open();
        release.wait();
        log.add(1);
    });
    started.wait();
    for (int i = 2; i <= 4; ++i)
        queue.addOperation([&, i] { log.add(i); });
    // One that cancelling leaves in its place.
    queue.addUncancellableOperation([&] { log.add(10); });
    queue.addOperation([&] { log.add(11); });
    // Six counts the running call, three plain ones, the uncancellable one and the last plain one.
    EXPECT_EQ(queue.operationCount(), 6);

    queue.cancelAllOperations();
    // Two remain: the running call and the uncancellable one. Call 12, added after the cancel,
    // still runs.
    EXPECT_EQ(queue.operationCount(), 2);
    queue.addOperation([&] { log.add(12); });
    release.open();
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(log.values(), (std::vector<int>{1, 10, 12}));

    // The queue goes on taking work after a cancel.
    queue.addOperation([&] { log.add(5); });
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(log.values(), (std::vector<int>{1, 10, 12, 5}));
}

TEST(OperationQueueTest, CallsMayAddWorkAndWaitingInsideACallDoesNotHang) {
    OperationQueue queue;
    Log log;
    queue.addOperation([&] {
        log.add(1);
        queue.addOperation([&] {
            log.add(3);
            queue.addOperation([&] { log.add(4); });
        });
        // Waiting from inside a call returns without running the calls queued behind it, so 2 is
        // logged before 3.
        queue.waitUntilAllOperationsAreFinished();
        log.add(2);
    });
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(log.values(), (std::vector<int>{1, 2, 3, 4}));
}

TEST(OperationQueueTest, AddingFromManyThreadsRunsEveryCall) {
    OperationQueue queue;
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i)
                queue.addOperation([&] { ++runs; });
        });
    for (std::thread &thread : threads)
        thread.join();
    queue.waitUntilAllOperationsAreFinished();
    // Four threads adding 250 calls each give 1000 runs.
    EXPECT_EQ(runs.load(), 1000);
}

TEST(OperationQueueTest, AThrowingCallDoesNotStopTheQueue) {
    OperationQueue queue;
    Log log;
    queue.addOperation([] { throw std::runtime_error("boom"); });
    queue.addOperation([&] { log.add(1); });
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(log.values(), std::vector<int>{1});
}

TEST(OperationQueueTest, DestructionWaitsForTheRunningCallAndDropsTheRest) {
    Log log;
    Gate started;
    std::atomic<bool> finished{false};
    {
        OperationQueue queue;
        queue.addOperation([&] {
            started.open();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            finished = true;
        });
        queue.addOperation([&] { log.add(2); });
        started.wait();
    }
    // The destructor returned only after the 50 ms call had finished, and the queued call never
    // ran.
    EXPECT_TRUE(finished);
    EXPECT_TRUE(log.values().empty());
}

TEST(OperationQueueTest, DestroyedFromOneOfItsOwnCalls) {
    auto *queue = new OperationQueue;
    std::promise<void> done;
    queue->addOperation([&] {
        delete queue;
        done.set_value();
    });
    // Deleting the queue from one of its own calls must not hang; ten seconds bound the wait.
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

} // namespace
