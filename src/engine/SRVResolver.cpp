/*
 * Runs one SRV query through c-ares, driven by the Qt event loop. startQuery builds a channel
 * whose socket-state callback creates socket notifiers. Each notifier, and the resend timer, calls
 * process, which hands the ready socket to ares_process_fd and rearms the timer. The answer
 * reaches queryRecordCallback, which turns each record into a result map and ends through
 * stopWithError. stop and releaseChannel share finished_, insideAres_ and releasePending_, so the
 * channel is destroyed only once control is back out of ares_query or ares_process_fd, never from
 * inside a c-ares callback.
 */
#include "engine/SRVResolver.h"

#include <QByteArray>
#include <QSocketNotifier>
#include <QTimer>

#include <ares.h>
#include <arpa/nameser.h>

#include <algorithm>
#include <mutex>

#include "log/DebuggingMessages.h"
#include "platform/ResolverConfiguration.h"

namespace sentrel {

namespace {

// Resends start after half a second and double with each try, so three tries
// fit the two seconds the agent waits for an answer.
constexpr int kTryTimeoutMs = 500;
constexpr int kTries = 3;

// The c-ares global setup runs once per process, in whichever resolver starts first; call_once
// makes a concurrent first start on another thread wait until it is done.
void initAresOnce() {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

} // namespace

QString SRVResolverError::description() const {
    // Code -65554 gives "Error Domain=kSRVResolverErrorDomain Code=-65554".
    return QStringLiteral("Error Domain=%1 Code=%2").arg(domain).arg(code);
}

QString SRVResolverError::meaning() const {
    switch (code) {
    case kSRVErrorNoSuchName:
        return QStringLiteral("no such name (NXDOMAIN)");
    case kSRVErrorNoSuchRecord:
        return QStringLiteral("the name has no SRV record");
    case kSRVErrorRefused:
        return QStringLiteral("the DNS server refused the query or could not be reached");
    case kSRVErrorTimeout:
        return QStringLiteral("the DNS server did not answer");
    case kSRVErrorTransient:
        return QStringLiteral("the DNS server failed (SERVFAIL)");
    case kSRVErrorBadParam:
        return QStringLiteral("the name cannot be asked for");
    case kSRVErrorInvalid:
        return QStringLiteral("the DNS answer was malformed");
    case kSRVErrorServiceNotRunning:
        return QStringLiteral("no usable resolver configuration");
    default:
        // Codes without a phrase of their own, such as kSRVErrorNoMemory, fall back to the bare
        // number: "DNS error -65539".
        return QStringLiteral("DNS error %1").arg(code);
    }
}

int SRVResolver::errorCodeForAresStatus(int status) {
    switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENONAME:
        return kSRVErrorNoSuchName;
    case ARES_ENOMEM:
        return kSRVErrorNoMemory;
    case ARES_EBADNAME:
    case ARES_EBADQUERY:
    case ARES_EBADSTR:
    case ARES_EBADFLAGS:
    case ARES_EBADFAMILY:
        return kSRVErrorBadParam;
    case ARES_ENOTIMP:
        return kSRVErrorUnsupported;
    case ARES_ENOTINITIALIZED:
        return kSRVErrorNotInitialized;
    case ARES_EFORMERR:
    case ARES_EBADRESP:
    case ARES_EOF:
        return kSRVErrorInvalid;
    case ARES_EREFUSED:
    case ARES_ECONNREFUSED:
        return kSRVErrorRefused;
    case ARES_ENODATA:
        return kSRVErrorNoSuchRecord;
    case ARES_ESERVFAIL:
        return kSRVErrorTransient;
    case ARES_EFILE:
    case ARES_ESERVICE:
        return kSRVErrorServiceNotRunning;
    case ARES_ETIMEOUT:
        return kSRVErrorTimeout;
    default:
        return kSRVErrorUnknown;
    }
}

std::optional<QString> SRVResolver::targetText(const char *name) {
    // A record with no host name gets no target, so processRecord drops it.
    if (name == nullptr) return std::nullopt;
    const QByteArray text(name);
    // c-ares writes every byte outside printable ASCII as \DDD and a dot or
    // backslash inside a label with a backslash before it.
    if (text.contains('\\')) return std::nullopt;
    // Whether char is signed or not, a byte of 0x80 or above fails one of the two tests: it reads
    // negative, and so below 0x20, or above 0x7e.
    for (char c : text) {
        if (c < 0x20 || c > 0x7e) return std::nullopt;
    }
    // c-ares 1.18 copies a NUL byte inside a label as it stands, so such a name
    // comes back cut short at that byte: "a.\0b.test" reads "a.". An empty label
    // anywhere means the text is not the name the server sent.
    if (!text.isEmpty() && (text.startsWith('.') || text.endsWith('.') || text.contains("..")))
        return std::nullopt;
    return QString::fromLatin1(text);
}

SRVResolver::SRVResolver(const QString &srvName, QObject *parent) : QObject(parent), srvName_(srvName) {
    SENTREL_LOG("called");
}

SRVResolver::~SRVResolver() {
    SENTREL_LOG("called");
    // Nobody may hear from an object that is going away.
    blockSignals(true);
    stop();
}

void SRVResolver::start() {
    SENTREL_LOG("called");
    // A non-null channel means a query is running. results_ is not cleared, so records from a
    // restarted query are appended to those of the earlier run.
    if (channel_ != nullptr) return;
    error_.reset();
    finished_ = false;
    startQuery();
}

void SRVResolver::startQuery() {
    SENTREL_LOG("called");
    bool ascii = true;
    for (QChar c : srvName_)
        ascii = ascii && c.unicode() < 0x80;
    // An empty or non-ASCII name fails at once: the resolver emits finished() and calls the
    // delegate before start() returns.
    if (!ascii || srvName_.isEmpty()) {
        SENTREL_LOG("DNSServiceRef created, now creating CFSocket");
        stopWithDNSServiceError(kSRVErrorBadParam);
        return;
    }
    const QByteArray name = srvName_.toLatin1();
    SENTREL_LOG("service name: %s", name.constData());

    initAresOnce();
    // The options hold only a pointer into resolvConf, so it has to stay in scope through
    // ares_init_options.
    QByteArray resolvConf = platform::ResolverConfiguration::path().toLocal8Bit();
    ares_options options{};
    options.timeout = kTryTimeoutMs;
    options.tries = kTries;
    options.sock_state_cb = &SRVResolver::socketStateCallback;
    options.sock_state_cb_data = this;
    options.resolvconf_path = resolvConf.data();
    const int optmask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB | ARES_OPT_RESOLVCONF;
    ares_channel channel = nullptr;
    const int status = ares_init_options(&channel, &options, optmask);
    if (status != ARES_SUCCESS) {
        SENTREL_LOG("DNSServiceRef created, now creating CFSocket");
        stopWithDNSServiceError(errorCodeForAresStatus(status));
        return;
    }
    channel_ = channel;
    // The timer is a child of this object. When it fires, process runs with no socket, which lets
    // c-ares resend or time out the query.
    timeout_ = new QTimer(this);
    timeout_->setSingleShot(true);
    QObject::connect(timeout_, &QTimer::timeout, this, [this] { process(ARES_SOCKET_BAD, ARES_SOCKET_BAD); });

    // The query goes out inside this call; a failure known at once (no name
    // server at all, say) comes back through the callback before it returns.
    ++insideAres_;
    ares_query(channel_, name.constData(), ns_c_in, ns_t_srv, &SRVResolver::queryCallback, this);
    --insideAres_;
    SENTREL_LOG("DNSServiceRef created, now creating CFSocket");
    // If the callback ran inside ares_query, stop saw insideAres_ above 0 and only set
    // releasePending_, so the channel is released here instead.
    if (finished_) {
        releaseChannel();
        return;
    }
    SENTREL_LOG("sdRef is not null");
    // The query is under way: the timer is set to the next deadline c-ares reports.
    armTimeout();
}

void SRVResolver::socketStateCallback(void *resolver, int fd, int readable, int writable) {
    static_cast<SRVResolver *>(resolver)->watchSocket(fd, readable != 0, writable != 0);
}

void SRVResolver::watchSocket(int fd, bool readable, bool writable) {
    // operator[] adds an empty entry for a new socket. When c-ares wants neither reading nor
    // writing, the entry's notifiers are dropped and the entry is erased.
    SocketWatch &watch = sockets_[fd];
    if (!readable && !writable) {
        dropSocketWatches(watch);
        sockets_.erase(fd);
        return;
    }
    // A socket's read notifier is made once and afterwards only enabled or disabled. Its write
    // notifier is made only when writing is first wanted.
    if (watch.read == nullptr) {
        SENTREL_LOG("fd is: %d", fd);
        watch.read = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        QObject::connect(watch.read, &QSocketNotifier::activated, this,
                         [this, fd] { process(fd, ARES_SOCKET_BAD); });
        SENTREL_LOG("_sdRefSocket is not null");
        SENTREL_LOG("CFSocket is created");
    }
    watch.read->setEnabled(readable);
    if (writable && watch.write == nullptr) {
        watch.write = new QSocketNotifier(fd, QSocketNotifier::Write, this);
        QObject::connect(watch.write, &QSocketNotifier::activated, this,
                         [this, fd] { process(ARES_SOCKET_BAD, fd); });
    }
    if (watch.write != nullptr) watch.write->setEnabled(writable);
}

void SRVResolver::dropSocketWatches(SocketWatch &watch) {
    // A notifier may be the one whose signal is being handled, so it goes
    // later and stays quiet until then.
    for (QSocketNotifier *notifier : {watch.read, watch.write}) {
        if (notifier == nullptr) continue;
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    // Clears both pointers, so the entry keeps no notifier that is about to be deleted.
    watch = SocketWatch();
}

void SRVResolver::process(int readFd, int writeFd) {
    SENTREL_LOG("called");
    // A notifier or timer signal that was already queued before the release finds no channel and
    // does nothing.
    if (channel_ == nullptr) return;
    ++insideAres_;
    ares_process_fd(channel_, readFd, writeFd);
    --insideAres_;
    // A stop that happened inside ares_process_fd, for example when the answer came in, left the
    // release to this point; the timer is not rearmed then.
    if (releasePending_) {
        releaseChannel();
        return;
    }
    armTimeout();
}

void SRVResolver::armTimeout() {
    if (channel_ == nullptr || timeout_ == nullptr) return;
    timeval wait{};
    // ares_timeout returns null when no query is pending, and the timer is stopped. Otherwise, for
    // example, 1 s and 250000 us gives 1250 ms, kept between 0 and 60000.
    if (ares_timeout(channel_, nullptr, &wait) == nullptr) {
        timeout_->stop();
        return;
    }
    const qint64 ms = qint64(wait.tv_sec) * 1000 + wait.tv_usec / 1000;
    timeout_->start(int(std::clamp<qint64>(ms, 0, 60000)));
}

void SRVResolver::queryCallback(void *resolver, int status, int, unsigned char *answer, int length) {
    static_cast<SRVResolver *>(resolver)->queryRecordCallback(status, answer, length);
}

void SRVResolver::queryRecordCallback(int status, const unsigned char *answer, int length) {
    SENTREL_LOG("called");
    // A stop tears the channel down, which calls back once more with this status.
    if (finished_ || status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) return;
    if (status != ARES_SUCCESS) {
        stopWithDNSServiceError(errorCodeForAresStatus(status));
        return;
    }
    ares_srv_reply *records = nullptr;
    const int parsed = ares_parse_srv_reply(answer, length, &records);
    if (parsed != ARES_SUCCESS) {
        stopWithDNSServiceError(errorCodeForAresStatus(parsed));
        return;
    }
    // A delegate may stop the resolver from its result call. The !finished_ test then ends the
    // loop, and the records still left are not added.
    for (const ares_srv_reply *record = records; record != nullptr && !finished_; record = record->next)
        processRecord(*record);
    ares_free_data(records);
    if (!finished_) stopWithError(std::nullopt);
}

void SRVResolver::processRecord(const ares_srv_reply &record) {
    SENTREL_LOG("called");
    const std::optional<QString> target = targetText(record.host);
    if (!target) {
        SENTREL_LOG("target is not a plain ASCII host name - record dropped");
        return;
    }
    QVariantMap result;
    result.insert(kSRVResolverPriority, uint(record.priority));
    result.insert(kSRVResolverWeight, uint(record.weight));
    result.insert(kSRVResolverPort, uint(record.port));
    result.insert(kSRVResolverTarget, *target);
    // The record is appended before the delegate is told of it, so results() already holds it
    // inside that call.
    results_.append(result);
    if (delegate_ != nullptr) delegate_->srvResolver(*this, result);
}

void SRVResolver::stopWithDNSServiceError(int code) {
    SENTREL_LOG("called");
    std::optional<SRVResolverError> error;
    // Code 0 means no error, so that call ends the query as if the answer had been complete.
    if (code != 0) error = SRVResolverError{kSRVResolverErrorDomain, code};
    stopWithError(error);
}

void SRVResolver::stopWithError(const std::optional<SRVResolverError> &error) {
    SENTREL_LOG("called");
    // error_ is set before stop emits finished(), so handlers can read it. The delegate is called
    // afterwards, when isFinished() is already true.
    error_ = error;
    stop();
    if (delegate_ != nullptr) delegate_->srvResolver(*this, error_);
}

void SRVResolver::stop() {
    SENTREL_LOG("called");
    // Only the first stop emits finished(). Later stops, and the destructor of a finished
    // resolver, only tidy up.
    const bool wasRunning = !finished_;
    finished_ = true;
    for (auto &[fd, watch] : sockets_)
        dropSocketWatches(watch);
    sockets_.clear();
    if (timeout_ != nullptr) timeout_->stop();
    // A count above 0 means stop was reached from inside a c-ares call. In that case the release
    // is only marked, and only when a channel exists.
    if (insideAres_ > 0)
        releasePending_ = channel_ != nullptr;
    else
        releaseChannel();
    if (wasRunning) emit finished();
}

void SRVResolver::releaseChannel() {
    // The mark is cleared first, so it never outlives the release it asked for.
    releasePending_ = false;
    if (channel_ == nullptr) return;
    ares_channel channel = channel_;
    channel_ = nullptr;
    // Destroying calls the pending query back with ARES_EDESTRUCTION and closes
    // its sockets through the state callback; finished_ makes both no-ops.
    ares_destroy(channel);
    // Any entry still present after ares_destroy is dropped here, so no notifier outlives the
    // channel.
    for (auto &[fd, watch] : sockets_)
        dropSocketWatches(watch);
    sockets_.clear();
    if (timeout_ != nullptr) {
        // deleteLater, because this can run from the timer's own timeout signal through process.
        timeout_->deleteLater();
        timeout_ = nullptr;
    }
}

} // namespace sentrel
