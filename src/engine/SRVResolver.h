// One DNS SRV query of class IN, asked with c-ares on the calling thread's event
// loop: the query's sockets are watched with QSocketNotifier and its resends are
// timed with a QTimer, so the thread never blocks on the network. Each SRV record
// of the answer becomes a result record, in the order the answer holds them.
//
// States: Created (start not called) -> Running -> Done (answer complete, no
// error), Failed (error() set) or Stopped (stop() before the answer). Every end
// sets isFinished() and emits finished().
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <map>
#include <optional>

struct ares_channeldata;
struct ares_srv_reply;
class QSocketNotifier;
class QTimer;

namespace sentrel {

// Keys of a result record. Priority, weight and port are unsigned numbers (0 to
// 65535); the target is the host name as dotted ASCII text without a final dot
// ("pdp.example.com"), empty for the root name "." that says the service is not
// offered.
inline const QString kSRVResolverPriority = QStringLiteral("priority");
inline const QString kSRVResolverWeight = QStringLiteral("weight");
inline const QString kSRVResolverPort = QStringLiteral("port");
inline const QString kSRVResolverTarget = QStringLiteral("target");

inline const QString kSRVResolverErrorDomain = QStringLiteral("kSRVResolverErrorDomain");

// Error codes of kSRVResolverErrorDomain. They are the negative codes of the DNS
// service discovery interface the agent's logs have always shown; the c-ares
// status each one stands for:
//
//   code     name                       c-ares status
//   -65537   kSRVErrorUnknown           any status not listed below
//   -65538   kSRVErrorNoSuchName        ARES_ENOTFOUND (NXDOMAIN), ARES_ENONAME
//   -65539   kSRVErrorNoMemory          ARES_ENOMEM
//   -65540   kSRVErrorBadParam          ARES_EBADNAME, ARES_EBADQUERY, ARES_EBADSTR,
//                                       ARES_EBADFLAGS, ARES_EBADFAMILY; also a
//                                       query name that is not ASCII
//   -65544   kSRVErrorUnsupported       ARES_ENOTIMP (the server does not do SRV)
//   -65545   kSRVErrorNotInitialized    ARES_ENOTINITIALIZED
//   -65549   kSRVErrorInvalid           ARES_EFORMERR, ARES_EBADRESP, ARES_EOF
//                                       (a malformed question or answer)
//   -65553   kSRVErrorRefused           ARES_EREFUSED, ARES_ECONNREFUSED (the server
//                                       refused, or no server could be reached)
//   -65554   kSRVErrorNoSuchRecord      ARES_ENODATA (the name has no SRV record)
//   -65562   kSRVErrorTransient         ARES_ESERVFAIL
//   -65563   kSRVErrorServiceNotRunning ARES_EFILE, ARES_ESERVICE (no usable
//                                       resolver configuration)
//   -65568   kSRVErrorTimeout           ARES_ETIMEOUT (every try went unanswered)
constexpr int kSRVErrorUnknown = -65537;
constexpr int kSRVErrorNoSuchName = -65538;
constexpr int kSRVErrorNoMemory = -65539;
constexpr int kSRVErrorBadParam = -65540;
constexpr int kSRVErrorUnsupported = -65544;
constexpr int kSRVErrorNotInitialized = -65545;
constexpr int kSRVErrorInvalid = -65549;
constexpr int kSRVErrorRefused = -65553;
constexpr int kSRVErrorNoSuchRecord = -65554;
constexpr int kSRVErrorTransient = -65562;
constexpr int kSRVErrorServiceNotRunning = -65563;
constexpr int kSRVErrorTimeout = -65568;

// Why a query ended in failure: always of kSRVResolverErrorDomain, with a code
// from the table above and no further information.
struct SRVResolverError {
    QString domain = kSRVResolverErrorDomain;
    int code = kSRVErrorUnknown;

    // "Error Domain=kSRVResolverErrorDomain Code=-65554", for the log.
    QString description() const;
    // What the code means, in a few words for a user ("no such name").
    QString meaning() const;
};

class SRVResolver;

// Optional observer of a resolver. It must not destroy the resolver from inside
// these calls (deleteLater is fine).
class SRVResolverDelegate {
public:
    virtual ~SRVResolverDelegate() = default;
    // srvResolver:didReceiveResult: after each record is added to results().
    virtual void srvResolver(SRVResolver &, const QVariantMap & /*result*/) {}
    // srvResolver:didStopWithError: when the query ends; no error when it ended
    // complete or was stopped.
    virtual void srvResolver(SRVResolver &, const std::optional<SRVResolverError> & /*error*/) {}
};

class SRVResolver : public QObject {
    Q_OBJECT

public:
    // initWithSRVName: the name is asked as it stands, with no search domain added.
    explicit SRVResolver(const QString &srvName, QObject *parent = nullptr);
    // Stops a query that is still running.
    ~SRVResolver() override;

    SRVResolver(const SRVResolver &) = delete;
    SRVResolver &operator=(const SRVResolver &) = delete;

    // Starts the query; does nothing while one is running.
    void start();
    // Ends the query, keeping the records received so far. Harmless when finished.
    void stop();

    bool isFinished() const { return finished_; }
    void setFinished(bool finished) { finished_ = finished; }
    const std::optional<SRVResolverError> &error() const { return error_; }
    void setError(const std::optional<SRVResolverError> &error) { error_ = error; }
    const QString &srvName() const { return srvName_; }
    SRVResolverDelegate *delegate() const { return delegate_; }
    void setDelegate(SRVResolverDelegate *delegate) { delegate_ = delegate; }
    // Result records in the order received.
    const QVariantList &results() const { return results_; }

    // The code of kSRVResolverErrorDomain for a c-ares status (table above).
    static int errorCodeForAresStatus(int status);
    // A target name as c-ares prints it, as the text a result record carries:
    // nullopt when the name holds bytes that c-ares had to escape (anything but
    // printable ASCII, or a dot inside a label), so it has no plain dotted form,
    // or when a label is empty (c-ares cut the name short at a NUL byte).
    static std::optional<QString> targetText(const char *name);

signals:
    // The query ended: complete, failed or stopped.
    void finished();

private:
    // The fuzz target hands answers straight to the answer handling.
    friend class SRVResolverFuzzAccess;

    static void queryCallback(void *resolver, int status, int timeouts, unsigned char *answer, int length);
    static void socketStateCallback(void *resolver, int fd, int readable, int writable);

    void startQuery();
    void queryRecordCallback(int status, const unsigned char *answer, int length);
    void processRecord(const ares_srv_reply &record);
    void stopWithError(const std::optional<SRVResolverError> &error);
    void stopWithDNSServiceError(int code);
    void watchSocket(int fd, bool readable, bool writable);
    void process(int readFd, int writeFd);
    struct SocketWatch;
    static void dropSocketWatches(SocketWatch &watch);
    void armTimeout();
    void releaseChannel();

    QString srvName_;
    SRVResolverDelegate *delegate_ = nullptr;
    bool finished_ = false;
    std::optional<SRVResolverError> error_;
    QVariantList results_;

    // The running query: its c-ares channel, a read and a write notifier per
    // socket, and the resend timer.
    ares_channeldata *channel_ = nullptr;
    struct SocketWatch {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
    };
    std::map<int, SocketWatch> sockets_;
    QTimer *timeout_ = nullptr;
    // c-ares may not be torn down from inside its own callbacks: while it runs
    // one, a stop only marks the channel for release afterwards.
    int insideAres_ = 0;
    bool releasePending_ = false;
};

} // namespace sentrel
