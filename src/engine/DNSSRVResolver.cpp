/*
 * Wraps one SRVResolver query. runWithSRVName starts the query and arms the single-shot bound
 * timer. finish then runs from whichever comes first, the queued finished signal or the timer.
 * finish empties done_ before calling it, so a later trigger returns early.
 */
#include "engine/DNSSRVResolver.h"

#include <QTimer>

#include "engine/SRVResolver.h"
#include "log/DebuggingMessages.h"

namespace sentrel {

DNSSRVResolver::DNSSRVResolver() : bound_(new QTimer(this)) {
    bound_->setSingleShot(true);
    QObject::connect(bound_, &QTimer::timeout, this, &DNSSRVResolver::finish);
}

DNSSRVResolver::~DNSSRVResolver() {
    // Emptied first, so that finish returns early and stopping the query never reaches the
    // callback.
    done_ = nullptr;
    if (resolver_) resolver_->stop();
}

bool DNSSRVResolver::runWithSRVName(const QString &name, Done done) {
    SENTREL_LOG("called");
    if (resolver_) {
        SENTREL_LOG("resolver already used");
        return false;
    }
    done_ = std::move(done);
    resolver_ = std::make_unique<SRVResolver>(name);
    // Queued: the callback never runs inside this call, even for a query that
    // ends before it returns (a name it cannot ask for).
    QObject::connect(resolver_.get(), &SRVResolver::finished, this, &DNSSRVResolver::finish,
                     Qt::QueuedConnection);
    resolver_->start();
    SENTREL_LOG("resolver started");
    // A query that has already finished needs no bound, because its queued finished signal still
    // reaches finish.
    if (!resolver_->isFinished()) bound_->start(kWaitMs);
    return true;
}

void DNSSRVResolver::finish() {
    if (!done_) return;
    bound_->stop();
    SENTREL_LOG("resolver finished");
    // Moved out and cleared before the call, because done may destroy this object and any later
    // timer or signal must find done_ empty.
    Done done = std::move(done_);
    done_ = nullptr;
    if (resolver_->error()) {
        SENTREL_LOG("error = %s", qUtf8Printable(resolver_->error()->description()));
        SENTREL_LOG("leaving");
        done(std::nullopt);
        return;
    }
    const QVariantList records = resolver_->results();
    SENTREL_LOG("Priority   Weight Target:Port");
    SENTREL_LOG("--------   ------ -----------");
    for (const QVariant &record : records) {
        const QVariantMap r = record.toMap();
        SENTREL_LOG(
            "%8d %8d %s:%d", r.value(kSRVResolverPriority).toInt(), r.value(kSRVResolverWeight).toInt(),
            qUtf8Printable(r.value(kSRVResolverTarget).toString()), r.value(kSRVResolverPort).toInt());
    }
    SENTREL_LOG("leaving");
    done(records);
}

} // namespace sentrel
