// Engine construction, fields, the work queue, session set-up and the control
// operations.
#include "engine/Engine.h"

#include <QMetaObject>
#include <QThread>

#include "ccc/ccc.h"
#include "engine/DBManager.h"
#include "engine/DNSSRVResolver.h"
#include "engine/QVEngineDelegate.h"
#include "log/DebuggingMessages.h"
#include "platform/CallInbox.h"
#include "platform/OperationQueue.h"
#include "platform/Reachability.h"

namespace sentrel {

namespace {

// Set while a queued call of some engine runs on its worker, so that operations
// that may run on either thread can tell where they are.
thread_local const Engine *tl_runningEngine = nullptr;

} // namespace

Engine::Engine(QObject *parent) : QObject(parent) {
    commonInit();
}

Engine::Engine(const QString &host, int port, int operationTimeout, QObject *parent) : QObject(parent) {
    commonInit();
    setHost(host);
    setPort(port);
    setOperationTimeout(operationTimeout == 0 ? kDefaultOperationTimeout : operationTimeout);
}

void Engine::commonInit() {
    SENTREL_LOG("init called.");
    inbox_ = new platform::CallInbox(this);
    setHost(QString());
    setPort(0);
    setOperationTimeout(kDefaultOperationTimeout);
    resetPdpRuleBase();
    setClientVersion(QStringLiteral(SENTREL_VERSION));
    mode_ = 0;
    // The library's log switch is a plain global that every flow reads on the
    // queue's thread, so it is set once here, before that thread exists.
    ccc_debug_level = 1;
    operationQueue_ = std::make_unique<platform::OperationQueue>();
    database_ = std::make_unique<DBManager>();
    SENTREL_LOG("loaded database, initiating ccc librarary");
    installLibraryLogBridge();
    ccc_lib_init();
    ccc_ = nullptr;
    SENTREL_LOG("ccc librarary initiated");
    reconnectInterval_ = kReconnectInterval;
    animateReconnect_ = true;
}

Engine::~Engine() {
    discovery_.reset();
    stopForGood();
    reachability_.reset();
    // The queued logout runs to its end. Nothing it does waits for the main
    // thread, and the reports it posts are dropped with this object.
    operationQueue_->waitUntilAllOperationsAreFinished();
    // Nothing can have created a session since the stop, but should one be
    // left, the queue is idle now: log it out and free it here.
    if (hasSession()) disconnect();
    operationQueue_.reset();
    database_.reset();
    ccc_lib_destroy();
}

void Engine::stopForGood() {
    SENTREL_LOG("Called");
    stoppingForGood_ = true;
    stop();
}

bool Engine::waitUntilIdle(int milliseconds) {
    return operationQueue_->waitUntilAllOperationsAreFinished(milliseconds);
}

QString Engine::host() const {
    std::lock_guard lock(fieldsMutex_);
    return host_;
}

void Engine::setHost(const QString &host) {
    {
        std::lock_guard lock(fieldsMutex_);
        if (host_ == host) return;
        host_ = host;
    }
    // The monitor lives on the main thread; it follows whatever server is in
    // force once the posted call runs.
    if (!watchReachability_) return;
    if (QThread::currentThread() == thread())
        followReachability(host);
    else
        postToMain([this] { followReachability(this->host()); });
}

int Engine::port() const {
    std::lock_guard lock(fieldsMutex_);
    return port_;
}

void Engine::setPort(int port) {
    std::lock_guard lock(fieldsMutex_);
    port_ = port == 0 ? DEFAULT_PORT : port;
}

int Engine::operationTimeout() const {
    std::lock_guard lock(fieldsMutex_);
    return operationTimeout_;
}

void Engine::setOperationTimeout(int seconds) {
    std::lock_guard lock(fieldsMutex_);
    operationTimeout_ = seconds;
}

QString Engine::proxy() const {
    std::lock_guard lock(fieldsMutex_);
    return proxy_;
}

int Engine::proxyPort() const {
    std::lock_guard lock(fieldsMutex_);
    return proxyPort_;
}

QString Engine::clientVersion() const {
    std::lock_guard lock(fieldsMutex_);
    return clientVersion_;
}

void Engine::setClientVersion(const QString &version) {
    std::lock_guard lock(fieldsMutex_);
    clientVersion_ = version;
}

QString Engine::getHost() const {
    QString current = host();
    return current.isEmpty() ? QStringLiteral("N/A") : current;
}

void Engine::setServerHost(const QString &host, int port) {
    ++serverConfigurations_;
    setHost(host);
    setPort(port);
}

void Engine::setProxy(const QString &proxy, int port) {
    {
        std::lock_guard lock(fieldsMutex_);
        proxy_ = proxy;
        proxyPort_ = port;
    }
    // A running exchange reads the session's proxy fields, so a live session
    // takes the change on the queue, between exchanges. A session created later
    // takes it from the fields.
    if (isOnQueue())
        applyProxy();
    else if (hasSession())
        addOperation("setProxy:port:", [this] { applyProxy(); });
}

void Engine::applyProxy() {
    std::lock_guard lock(fieldsMutex_);
    if (ccc_ != nullptr) applyProxyLocked(ccc_);
}

void Engine::applyProxyLocked(ccc_session *s) const {
    const QByteArray proxyHost = proxy_.toUtf8();
    ccc_proxy(s, proxy_.isEmpty() ? nullptr : proxyHost.constData(), proxyPort_);
}

ccc_session *Engine::newSessionLocked(const QString &host, const QString &fingerprint,
                                      const QString &cn) const {
    const QByteArray hostText = host.toUtf8();
    const QByteArray fingerprintText = fingerprint.toUtf8();
    const QByteArray cnText = cn.toUtf8();
    const QByteArray versionText = clientVersion_.toUtf8();
    ccc_session *s = ccc_nac_init(hostText.constData(), port_, operationTimeout_,
                                  fingerprint.isEmpty() ? nullptr : fingerprintText.constData(),
                                  cn.isEmpty() ? nullptr : cnText.constData(), versionText.constData());
    if (s != nullptr) applyProxyLocked(s);
    return s;
}

ccc_session *Engine::session() const {
    std::lock_guard lock(fieldsMutex_);
    return ccc_;
}

bool Engine::hasSession() const {
    return session() != nullptr;
}

bool Engine::isOnQueue() const {
    return tl_runningEngine == this;
}

void Engine::addOperation(const char *name, std::function<void()> operation) {
    // A quitting engine must not log in again: a failing connect that queues
    // verify behind the final logout would otherwise authenticate anew.
    if (stoppingForGood_) {
        SENTREL_LOG("stopping for good; %s not queued", name);
        return;
    }
    enqueue(name, std::move(operation), currentMark(), QueueCall::Plain);
}

void Engine::queueFlow(const char *name, std::function<void()> operation, uint64_t mark) {
    if (stoppingForGood_) {
        SENTREL_LOG("stopping for good; %s not queued", name);
        return;
    }
    if (stoppedSince(mark)) {
        SENTREL_LOG("stopped since it was asked for; %s not queued", name);
        return;
    }
    enqueue(name, std::move(operation), mark, QueueCall::Flow);
}

void Engine::enqueue(const char *name, std::function<void()> operation, uint64_t mark, QueueCall kind) {
    SENTREL_LOG("called with callback %s", name);
    auto call = [this, name, mark, kind, op = std::move(operation)] {
        // A stop can come between the check of the flow that queued this and
        // the queueing itself, after the stop's cancelling: checked here too.
        if (kind == QueueCall::Flow && stoppedSince(mark)) {
            SENTREL_LOG("stopped since it was queued; %s not run", name);
            return;
        }
        const Engine *outer = tl_runningEngine;
        const uint64_t outerMark = runningMark_;
        tl_runningEngine = this;
        runningMark_ = mark;
        op();
        runningMark_ = outerMark;
        tl_runningEngine = outer;
    };
    if (kind == QueueCall::Uncancellable)
        operationQueue_->addUncancellableOperation(std::move(call));
    else
        operationQueue_->addOperation(std::move(call));
}

void Engine::postToMain(std::function<void()> call) {
    // The inbox is this object's child, so posted calls run on the main thread
    // in posting order and are dropped if the engine is gone by then.
    inbox_->post(std::move(call));
}

void Engine::postState(int state, const QVariant &data) {
    QVariantMap report;
    report.insert(kQVStateNum, state);
    if (data.isValid()) report.insert(kQVStateData, data);
    postToMain([this, report] { handleState(report); });
}

void Engine::handleState(const QVariantMap &report) {
    emit stateReported(report.value(kQVStateNum).toInt(), report.value(kQVStateData));
    if (delegate_ == nullptr) return;
    delegate_->handleState(report.value(kQVStateNum).toInt(), report.value(kQVStateData));
}

void Engine::verifyFingerprint(const QVariantMap &request) {
    if (delegate_ == nullptr) return;
    delegate_->verifyFingerprint(request.value(kQVFingerPrint).toString(), request.value(kQVCN).toString(),
                                 request.value(kQVFPChanged).toBool());
}

void Engine::notifyUser(const QVariantMap &request) {
    if (delegate_ == nullptr) return;
    delegate_->notifyUser(request.value(kNotifyMsg).toString(), request.value(kNotifyImg).toInt(),
                          request.value(kNotifyContext));
}

bool Engine::initialize(bool setUpReachabilityMonitor) {
    SENTREL_LOG("Hello");
    if (hasSession()) {
        SENTREL_LOG("Engine is already initialized");
        return true;
    }
    if (stoppingForGood_) {
        SENTREL_LOG("Engine is stopping; no new session");
        return false;
    }
    // Asked for before the server is known: a server found later is watched.
    if (setUpReachabilityMonitor) watchReachability_ = true;
    getPdpFromRuleBase();
    const QString currentHost = host();
    if (currentHost.isEmpty()) {
        SENTREL_LOG("Failed retrieving server");
        awaitingServer_ = true;
        return false;
    }
    operationQueue_->cancelAllOperations();
    if (setUpReachabilityMonitor && !setUpReachability(currentHost)) return false;

    animateReconnect_ = true;
    // Checking whether a server whose certificate the user rejected presents
    // another one is no attempt to connect; verify reports one if it is.
    if (isCertificateRejected(currentHost))
        SENTREL_LOG("Checking whether %s still presents the rejected certificate",
                    qUtf8Printable(currentHost));
    else
        postState(kQVStateConnecting, bool(animateReconnect_));
    return createSession(currentHost);
}

// Creates the session for host with the server identity approved for it, if
// there is none yet. The reachability callback on the main thread and a queued
// connect may both get here; the first one creates the session and the other
// uses it.
bool Engine::createSession(const QString &currentHost) {
    const QString storedCn = database_->cnForHost(currentHost);
    const QString storedFingerprint = storedCn.isEmpty() ? QString() : database_->fingerprintForCN(storedCn);

    std::lock_guard lock(fieldsMutex_);
    if (ccc_ != nullptr) return true;
    ccc_ = newSessionLocked(currentHost, storedFingerprint, storedCn);
    if (ccc_ == nullptr) {
        SENTREL_LOG("FATAL ERROR: ccc_nac_init failed");
        return false;
    }
    sessionFingerprint_ = storedFingerprint;
    sessionCn_ = storedCn;
    return true;
}

void Engine::run() {
    SENTREL_LOG("called");
    SENTREL_LOG("Deschedule reconnectTimer");
    cancelTimer(reconnectTimer_);
    mode_ = 0;
    // run is the user's request to connect: a certificate rejected earlier is
    // asked about again.
    forgetRejectedCertificate();
    if (discovery_ && host().isEmpty()) {
        requestConnection();
        // An attempt now would only fail for want of a server; the answer
        // starts it, whatever it found.
        SENTREL_LOG("DNS SRV discovery is under way; the attempt starts with its answer");
        connectOnDiscovery_ = true;
        return;
    }
    const uint64_t mark = requestConnection(true);
    queueFlow(
        "verify", [this] { startRequestedAttempt(); }, mark);
}

void Engine::startRequestedAttempt() {
    {
        std::lock_guard lock(stopMutex_);
        if (userConnectPending_ == runningMark_) userConnectPending_.reset();
    }
    verify();
}

uint64_t Engine::currentMark() const {
    return isOnQueue() ? runningMark_ : wanted_.load();
}

uint64_t Engine::requestConnection(bool byUser) {
    std::lock_guard lock(stopMutex_);
    wanted_ = stops_.load();
    // Noted with the wish, so that an attempt failing on the queue right now
    // (endAttempt) sees the user's request and does not drop it.
    if (byUser) userConnectPending_ = wanted_.load();
    return wanted_;
}

void Engine::stop() {
    SENTREL_LOG("Called");
    {
        // The wish stays behind at the old count: nothing is wanted any more.
        std::lock_guard lock(stopMutex_);
        ++stops_;
        userConnectPending_.reset();
    }
    stopSignal_.notify_all();
    endSession();
}

bool Engine::endAttempt(uint64_t &mark) {
    bool userAsked = false;
    {
        std::lock_guard lock(stopMutex_);
        if (stops_.load() != mark) return false;
        userAsked = userConnectPending_ == mark;
        userConnectPending_.reset();
        ++mark;
        stops_ = mark;
        wanted_ = mark;
    }
    if (isOnQueue()) runningMark_ = mark;
    stopSignal_.notify_all();
    endSession();
    if (userAsked) {
        // The user's Connect came while this attempt was failing; it is not
        // undone by the failure, nor put off until the next retry.
        SENTREL_LOG("the user asked to connect meanwhile; that attempt starts now");
        queueFlow(
            "verify", [this] { verify(); }, mark);
        return false;
    }
    return true;
}

void Engine::endSession() {
    SENTREL_LOG("Deschedule keepaliveTimer");
    cancelTimer(keepaliveTimer_);
    SENTREL_LOG("Deschedule reauthTimer");
    cancelTimer(reauthTimer_);
    SENTREL_LOG("Deschedule reconnectTimer");
    cancelTimer(reconnectTimer_);
    SENTREL_LOG("operationQueue, cancelAllOperations...");
    operationQueue_->cancelAllOperations();
    // Queued even when stopping for good: the logout is the one thing a
    // quitting engine still sends. Nothing cancels it once queued (a session
    // set up meanwhile cancels the queue), and one queued is enough.
    if (logoutQueued_.exchange(true)) {
        SENTREL_LOG("the logout is queued already");
        return;
    }
    enqueue(
        "disconnect",
        [this] {
            logoutQueued_ = false;
            disconnect();
        },
        currentMark(), QueueCall::Uncancellable);
}

void Engine::waitUnlessStopped(std::chrono::seconds duration, uint64_t mark) {
    std::unique_lock lock(stopMutex_);
    stopSignal_.wait_for(lock, duration, [&] { return stoppedSince(mark); });
}

void Engine::reconnect() {
    SENTREL_LOG("Called");
    stop();
    queueFlow(
        "connect", [this] { connect(); }, requestConnection());
    animateReconnect_ = false;
}

void Engine::restart(uint64_t mark) {
    SENTREL_LOG("Called");
    if (!endAttempt(mark)) {
        SENTREL_LOG("stopped meanwhile; not reconnecting");
        return;
    }
    queueFlow(
        "connect", [this] { connect(); }, mark);
    animateReconnect_ = false;
}

void Engine::resetSession() {
    SENTREL_LOG("Called");
    SENTREL_LOG("Deschedule keepaliveTimer");
    cancelTimer(keepaliveTimer_);
    SENTREL_LOG("Deschedule reauthTimer");
    cancelTimer(reauthTimer_);
    std::lock_guard lock(fieldsMutex_);
    if (ccc_ == nullptr) return;
    SENTREL_LOG("about to destroy CCC...");
    ccc_destroy(ccc_);
    ccc_ = nullptr;
    sessionFingerprint_.clear();
    sessionCn_.clear();
}

void Engine::reset() {
    SENTREL_LOG("Called");
    setServerHost(QString(), 0);
    // The session may be in use by a running exchange; only the queue destroys it.
    if (isOnQueue())
        resetSession();
    else
        addOperation("resetSession", [this] { resetSession(); });
    resetPdpRuleBase();
}

bool Engine::checkCCC() {
    ccc_session *s = session();
    if (s == nullptr) return true;
    SENTREL_LOG("Checking CCC status");
    const int32_t code = ccc_error(s);
    bool result = true;
    if (code == CCC_E_NONE || code == CCC_E_NAC_SESSION_UNKNOWN) {
        SENTREL_LOG("CCC looks healthy");
    } else {
        SENTREL_LOG("Error %d - %s", code, ccc_error_msg(s));
        std::optional<ConnectionFailure> rejection = rejectionFor(host());
        if (code == CCC_E_SSL_ROOT_UNTRUSTED && rejection)
            noteFailure(*rejection);
        else
            noteFailure(ConnectionFailure::Kind::Connection, code, QString::fromUtf8(ccc_error_msg(s)),
                        s->proxy_status);
        disconnect();
        std::lock_guard lock(ruleBaseMutex_);
        if (currPdpRule_ >= 0) {
            ++pdpServerIdx_;
        } else {
            result = false;
        }
    }
    SENTREL_LOG("finished (%d)", result ? 1 : 0);
    return result;
}

} // namespace sentrel
