#include "engine/DNSSRVResolver.h"

#include <QEventLoop>
#include <QTimer>

#include "engine/SRVResolver.h"
#include "log/DebuggingMessages.h"

namespace sentrel {

DNSSRVResolver::DNSSRVResolver() = default;

DNSSRVResolver::~DNSSRVResolver() {
    if (resolver_) resolver_->stop();
}

std::optional<QVariantList> DNSSRVResolver::runWithSRVName(const QString &name) {
    SENTREL_LOG("called");
    if (resolver_) {
        SENTREL_LOG("resolver already used");
        return std::nullopt;
    }
    resolver_ = std::make_unique<SRVResolver>(name);
    resolver_->start();
    SENTREL_LOG("resolver started");

    for (int round = 0; round < kWaitRounds && !resolver_->isFinished(); ++round) {
        // Each round ends early when the query does.
        QEventLoop loop;
        QTimer::singleShot(kWaitRoundMs, &loop, &QEventLoop::quit);
        QObject::connect(resolver_.get(), &SRVResolver::finished, &loop, &QEventLoop::quit);
        loop.exec();
    }
    SENTREL_LOG("resolver finished");

    if (resolver_->error()) {
        SENTREL_LOG("error = %s", qUtf8Printable(resolver_->error()->description()));
        SENTREL_LOG("leaving");
        return std::nullopt;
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
    return records;
}

} // namespace sentrel
