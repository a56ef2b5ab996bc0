// Runs one SRV query and waits for it with a bound: the calling thread's event
// loop runs while it waits (timers, posted calls and sockets all go on), for at
// most two seconds.
#pragma once

#include <QString>
#include <QVariantList>

#include <memory>
#include <optional>

namespace sentrel {

class SRVResolver;

class DNSSRVResolver {
public:
    DNSSRVResolver();
    // Stops and releases a query that is still running.
    ~DNSSRVResolver();

    DNSSRVResolver(const DNSSRVResolver &) = delete;
    DNSSRVResolver &operator=(const DNSSRVResolver &) = delete;

    // runWithSRVName: the result records in the order received, or nullopt when
    // the query ended in an error. When no complete answer came within the
    // bound, the records received so far (possibly none). One query per wrapper:
    // a second call answers nullopt.
    std::optional<QVariantList> runWithSRVName(const QString &name);

    // The query, once runWithSRVName started it.
    SRVResolver *resolver() const { return resolver_.get(); }

    // The wait: up to kWaitRounds turns of the event loop of kWaitRoundMs each.
    static constexpr int kWaitRounds = 4;
    static constexpr int kWaitRoundMs = 500;

private:
    std::unique_ptr<SRVResolver> resolver_;
};

} // namespace sentrel
