// DNS SRV discovery: the PDP named by the SRV record of the agent's service in
// the machine's DNS domain.
#include "engine/DNSSRVResolver.h"
#include "engine/Engine.h"
#include "engine/SRVResolver.h"
#include "log/DebuggingMessages.h"
#include "platform/ResolverConfiguration.h"

namespace sentrel {

namespace {

// The label ends in its own dot; the domain follows directly.
const QString kNacServiceLabel = QStringLiteral("QUORVIN_NAC_SERVER._tcp.");

} // namespace

bool Engine::resolveNacSRV(DiscoveryOutcome *outcome) {
    SENTREL_LOG("called");
    DiscoveryOutcome found;
    DNSSRVResolver resolver;
    SENTREL_LOG("dns srv resolver initialized");

    found.resolverConfiguration = platform::ResolverConfiguration::path();
    found.domain = platform::ResolverConfiguration::dnsDomain();
    SENTREL_LOG("domain name: %s", found.domain.isEmpty() ? "(null)" : qUtf8Printable(found.domain));
    if (found.domain.isEmpty()) {
        SENTREL_LOG("failed retrieving domain name");
        if (outcome != nullptr) *outcome = found;
        return false;
    }

    found.queryName = kNacServiceLabel + found.domain;
    SENTREL_LOG("dns query: %s", qUtf8Printable(found.queryName));
    const std::optional<QVariantList> records = resolver.runWithSRVName(found.queryName);
    found.answered = resolver.resolver() != nullptr && resolver.resolver()->isFinished();
    if (resolver.resolver() != nullptr) found.error = resolver.resolver()->error();

    // Every record replaces the one before: the last one received is used, and
    // neither priority nor weight decides.
    std::optional<QVariantMap> chosen;
    for (const QVariant &record : records.value_or(QVariantList())) {
        const QVariantMap r = record.toMap();
        SENTREL_LOG(
            "%8d %8d %s:%d", r.value(kSRVResolverPriority).toInt(), r.value(kSRVResolverWeight).toInt(),
            qUtf8Printable(r.value(kSRVResolverTarget).toString()), r.value(kSRVResolverPort).toInt());
        chosen = r;
    }
    found.records = records.value_or(QVariantList());
    // A target of "." (empty here) says the service is not offered: no server.
    if (chosen && !chosen->value(kSRVResolverTarget).toString().isEmpty()) {
        setHost(chosen->value(kSRVResolverTarget).toString());
        setPort(chosen->value(kSRVResolverPort).toInt());
        found.host = host();
        found.port = port();
    }
    SENTREL_LOG("leaving");
    if (outcome != nullptr) *outcome = found;
    return true;
}

} // namespace sentrel
