/*
 * Runs queued callables one at a time on a dedicated std::thread. All bookkeeping lives in a
 * shared State guarded by one mutex: the wake condition starts the worker, and the finished
 * condition releases waiters once nothing is pending or running. Destruction sets the stopping
 * flag and drops pending calls. The worker then exits, and the queue either joins it or, when the
 * destructor runs on the worker itself, detaches it.
 */
#include "platform/OperationQueue.h"

#include "platform/Diagnostics.h"

#include <QThread>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace sentrel::platform {

namespace {
constexpr const char *kSourceFile = "src/platform/OperationQueue";
}

// Kept apart from the queue object so that a detached worker can still use it after the queue is
// gone.
struct OperationQueue::State {
    QString threadName;
    std::mutex mutex;
    std::condition_variable wake;     // work arrived or the queue is stopping
    std::condition_variable finished; // the queue ran empty
    struct Entry {
        std::function<void()> call;
        // False only for entries added through addUncancellableOperation.
        bool cancellable = true;
    };
    std::deque<Entry> pending;
    // True from the moment a call is taken off pending until it returns, so that waiters and
    // operationCount still count it.
    bool running = false;
    bool stopping = false;
    std::thread::id workerId;
    std::thread worker;
};

OperationQueue::OperationQueue(const QString &threadName) : state_(std::make_shared<State>()) {
    state_->threadName = threadName;
    std::lock_guard lock(state_->mutex);
    // std::thread keeps its own copy of the shared_ptr, which keeps State alive for as long as the
    // worker runs.
    state_->worker = std::thread(&OperationQueue::run, state_);
    // Set under the lock, so every later reader that takes the mutex sees the worker's id.
    state_->workerId = state_->worker.get_id();
}

OperationQueue::~OperationQueue() {
    std::deque<State::Entry> dropped;
    bool onWorker = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        dropped.swap(state_->pending);
        onWorker = std::this_thread::get_id() == state_->workerId;
    }
    state_->wake.notify_all();
    // Dropped calls are destroyed outside the lock; their captures may call add, which returns
    // early because stopping is already set.
    dropped.clear();
    if (onWorker) {
        // Destroyed by one of its own calls: the worker ends after that call
        // returns and keeps the shared state alive until then.
        state_->worker.detach();
        return;
    }
    state_->worker.join();
}

void OperationQueue::run(const std::shared_ptr<State> &state) {
    // Linux limits thread names to 15 bytes.
    pthread_setname_np(pthread_self(), state->threadName.toUtf8().left(15).constData());
    QThread::currentThread()->setObjectName(state->threadName);

    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->stopping || !state->pending.empty(); });
        // Tested before pending: once stopping is set, the loop exits even if a call was added in
        // the meantime.
        if (state->stopping) break;
        std::function<void()> operation = std::move(state->pending.front().call);
        state->pending.pop_front();
        state->running = true;
        lock.unlock();
        // Exceptions are caught and logged so that one failing call neither ends the worker nor
        // skips the finished notification.
        try {
            operation();
        } catch (const std::exception &error) {
            diagnostic(kSourceFile, __LINE__, __func__, "Queued operation failed: %s", error.what());
        } catch (...) {
            diagnostic(kSourceFile, __LINE__, __func__, "Queued operation failed with an unknown exception");
        }
        // Released before the lock is taken again: what the call captured may
        // itself take locks or add operations.
        operation = nullptr;
        lock.lock();
        state->running = false;
        // Waiters are woken only when the queue has run empty, not after every call.
        if (state->pending.empty()) state->finished.notify_all();
    }
    state->running = false;
    // Wakes any waiter still blocked when the worker stops.
    state->finished.notify_all();
}

void OperationQueue::addOperation(std::function<void()> operation) {
    add(std::move(operation), true);
}

void OperationQueue::addUncancellableOperation(std::function<void()> operation) {
    add(std::move(operation), false);
}

void OperationQueue::add(std::function<void()> operation, bool cancellable) {
    if (!operation) return;
    // Held locally: the call just added may run at once and destroy this
    // queue before the worker has been woken.
    const std::shared_ptr<State> state = state_;
    {
        std::lock_guard lock(state->mutex);
        // After destruction has begun, new calls are silently discarded.
        if (state->stopping) return;
        state->pending.push_back({std::move(operation), cancellable});
    }
    state->wake.notify_one();
}

void OperationQueue::cancelAllOperations() {
    std::deque<State::Entry> dropped;
    {
        std::lock_guard lock(state_->mutex);
        dropped.swap(state_->pending);
        // Uncancellable entries go back in their original relative order: for pending A(c), B(u),
        // C(c), only B remains.
        for (State::Entry &entry : dropped)
            if (!entry.cancellable) state_->pending.push_back(std::move(entry));
        // With nothing left and nothing running, the waiters are woken now instead of waiting for
        // a call that will never finish.
        if (!state_->running && state_->pending.empty()) state_->finished.notify_all();
    }
    // The dropped calls' captures are released here, outside the lock.
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
    std::unique_lock lock(state_->mutex);
    if (std::this_thread::get_id() == state_->workerId) {
        lock.unlock();
        diagnostic(kSourceFile, __LINE__, __func__, "Called from a queued operation; not waiting for itself");
        return;
    }
    // Returns immediately when the queue is already idle.
    state_->finished.wait(lock, [&] { return state_->pending.empty() && !state_->running; });
}

bool OperationQueue::waitUntilAllOperationsAreFinished(int milliseconds) {
    std::unique_lock lock(state_->mutex);
    if (std::this_thread::get_id() == state_->workerId) {
        lock.unlock();
        diagnostic(kSourceFile, __LINE__, __func__, "Called from a queued operation; not waiting for itself");
        return false;
    }
    // Returns the predicate's value at timeout; a zero or negative bound just tests the state
    // once.
    return state_->finished.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                     [&] { return state_->pending.empty() && !state_->running; });
}

int OperationQueue::operationCount() const {
    std::lock_guard lock(state_->mutex);
    // For example, two calls queued and one running give 3.
    return static_cast<int>(state_->pending.size()) + (state_->running ? 1 : 0);
}

} // namespace sentrel::platform
