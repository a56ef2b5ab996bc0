// DNS SRV discovery: the PDP named by the SRV record of the agent's service in
// the machine's DNS domain. The query runs on the main thread's event loop
// without holding it: the user interface, the timers and the preferences go
// on meanwhile, so the answer is checked against the configuration in force
// when it arrives.
#include "engine/DNSSRVResolver.h"
#include "engine/Engine.h"
#include "engine/SRVResolver.h"
#include "log/DebuggingMessages.h"
#include "platform/ResolverConfiguration.h"

#include <utility>

namespace sentrel {

namespace {

// The label ends in its own dot; the domain follows directly.
const QString kNacServiceLabel = QStringLiteral("QUORVIN_NAC_SERVER._tcp.");

} // namespace

void Engine::resolveNacSRV(DiscoveryDone done) {
    SENTREL_LOG("called");
    discovery_.reset();
    DiscoveryOutcome found;
    found.resolverConfiguration = platform::ResolverConfiguration::path();
    found.domain = platform::ResolverConfiguration::dnsDomain();
    SENTREL_LOG("domain name: %s", found.domain.isEmpty() ? "(null)" : qUtf8Printable(found.domain));
    if (found.domain.isEmpty()) {
        // Nothing to ask, nothing to wait for: told at once.
        SENTREL_LOG("failed retrieving domain name");
        if (done) done(found);
        return;
    }

    found.queryName = kNacServiceLabel + found.domain;
    SENTREL_LOG("dns query: %s", qUtf8Printable(found.queryName));
    const uint64_t configuration = serverConfigurations_.load();
    discovery_ = std::make_unique<DNSSRVResolver>();
    SENTREL_LOG("dns srv resolver initialized");
    DNSSRVResolver *resolver = discovery_.get();
    resolver->runWithSRVName(found.queryName, [this, resolver, found, configuration,
                                               done](const std::optional<QVariantList> &records) mutable {
        found.answered = resolver->resolver()->isFinished();
        found.error = resolver->resolver()->error();
        found.records = records.value_or(QVariantList());
        // The wrapper is done with; it goes once this call has returned.
        discovery_.release()->deleteLater();

        // Every record replaces the one before: the last one received is used,
        // and neither priority nor weight decides.
        std::optional<QVariantMap> chosen;
        for (const QVariant &record : found.records)
            chosen = record.toMap();
        const bool runWaiting = std::exchange(connectOnDiscovery_, false);
        if (serverConfigurations_.load() != configuration) {
            // A Save (or another discovery) set the server meanwhile: the
            // answer is for a configuration no longer in force.
            SENTREL_LOG("the server configuration changed during the query; its answer is not used");
            found.superseded = true;
        } else if (chosen && !chosen->value(kSRVResolverTarget).toString().isEmpty()) {
            // A target of "." (empty here) says the service is not offered: no server.
            setHost(chosen->value(kSRVResolverTarget).toString());
            setPort(chosen->value(kSRVResolverPort).toInt());
            found.host = host();
            found.port = port();
            // An attempt that found no server waits for its retry; the server
            // is there now.
            if (awaitingServer_.exchange(false) && !runWaiting && !stoppedSince(currentMark())) {
                SENTREL_LOG("discovered %s; connecting", qUtf8Printable(found.host));
                queueFlow("verify", [this] { verify(); });
            }
        }
        // The run that waited for this answer: with no server found, its
        // attempt fails as any attempt without a server and is retried.
        if (runWaiting && !found.superseded && !stoppedSince(currentMark()))
            queueFlow("verify", [this] { verify(); });
        SENTREL_LOG("leaving");
        if (done) done(found);
    });
}

} // namespace sentrel
