// The engine's serial operation queue: calls run one at a time, in the order they
// were added, on one background thread of their own.
#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace sentrel::platform {

class OperationQueue {
public:
    // The worker thread carries the name, so log lines show which thread wrote them.
    explicit OperationQueue(const QString &threadName = QStringLiteral("Engine queue"));
    // Drops the calls not yet started, waits for the running one and stops the thread.
    ~OperationQueue();
    OperationQueue(const OperationQueue &) = delete;
    OperationQueue &operator=(const OperationQueue &) = delete;

    // Safe from any thread, including from inside a running call.
    void addOperation(std::function<void()> operation);
    // The same for a call that must run once asked for (it finishes what the
    // user was told is done): cancelAllOperations leaves it in its place.
    void addUncancellableOperation(std::function<void()> operation);
    // Drops every call that has not started, except the uncancellable ones;
    // a running call runs to its end.
    void cancelAllOperations();
    // Blocks until no call is queued or running. Called from inside a call, it
    // returns at once (waiting there would wait for itself).
    void waitUntilAllOperationsAreFinished();
    // The same with a bound: true when the queue ran empty within that many
    // milliseconds.
    bool waitUntilAllOperationsAreFinished(int milliseconds);
    // Calls queued plus the one running.
    int operationCount() const;

private:
    struct State;
    void add(std::function<void()> operation, bool cancellable);
    static void run(const std::shared_ptr<State> &state);

    // Shared with the worker, which may outlive this object when the queue is
    // destroyed from one of its own calls.
    std::shared_ptr<State> state_;
};

} // namespace sentrel::platform
