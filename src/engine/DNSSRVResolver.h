// Runs one SRV query with a bound and hands its result to a callback on the
// calling thread's event loop: the answer, or after two seconds whatever
// records arrived by then. Nobody waits for it: the thread's event loop goes on
// as before, and no loop of its own runs inside another.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace sentrel {

class SRVResolver;

class DNSSRVResolver : public QObject {
public:
    // The result records in the order received, or nullopt when the query ended
    // in an error. When no complete answer came within the bound, the records
    // received so far (possibly none).
    using Done = std::function<void(const std::optional<QVariantList> &records)>;

    DNSSRVResolver();
    // Stops a query that is still running; its callback is never called.
    ~DNSSRVResolver() override;

    DNSSRVResolver(const DNSSRVResolver &) = delete;
    DNSSRVResolver &operator=(const DNSSRVResolver &) = delete;

    // runWithSRVName: starts the query and returns; done runs once, later, from
    // the event loop (it may destroy this object). One query per wrapper: a
    // second call returns false and never calls done.
    bool runWithSRVName(const QString &name, Done done);

    // The query, once runWithSRVName started it.
    SRVResolver *resolver() const { return resolver_.get(); }

    // The bound of the wait.
    static constexpr int kWaitMs = 2000;

private:
    void finish();

    std::unique_ptr<SRVResolver> resolver_;
    QTimer *bound_ = nullptr;
    Done done_;
};

} // namespace sentrel
