// The agent's connection engine: owns at most one protocol session with the PDP,
// runs every blocking exchange on its serial operation queue, keeps the reconnect,
// keep-alive and re-authentication timers on the main thread and reports to its
// delegate there. The object itself lives on the main thread.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/ConnectionFailure.h"
#include "engine/EngineConstants.h"
#include "engine/ServerSelection.h"
#include "engine/TrustQuestion.h"
#include "platform/SecretText.h"
#include "platform/SettingsKeys.h"

struct ccc_session;
struct sockaddr_in;
class QTimer;

namespace sentrel {

class DBManager;
class DNSSRVResolver;
class QVEngineDelegate;

namespace platform {
class CallInbox;
class OperationQueue;
class Reachability;
} // namespace platform

// What the credentials dialog answered, handed from useUsername to useCredentials.
// The password lives in a buffer that is wiped, never in a shared string.
struct CredentialsRequest {
    int credentialsType = kQVCredentialsUserPassword;
    QString username;
    platform::SecretText password;
    bool saveCredentials = false;
};

class Engine : public QObject {
    Q_OBJECT

public:
    // init: empty host, port 443, time-out 10 s; loads the fingerprint database
    // from the application-support directory and starts the protocol library.
    explicit Engine(QObject *parent = nullptr);
    // initWithHost:port:operationTimeout: (port 0 gives 443, time-out 0 gives 10).
    Engine(const QString &host, int port, int operationTimeout, QObject *parent = nullptr);
    // Stops for good, lets the queued logout finish and frees the session.
    ~Engine() override;

    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Properties.
    int mode() const { return mode_.load(); }
    platform::OperationQueue &operationQueue() { return *operationQueue_; }
    QString host() const;
    void setHost(const QString &host);
    int port() const;
    void setPort(int port);
    int operationTimeout() const;
    void setOperationTimeout(int seconds);
    QString proxy() const;
    int proxyPort() const;
    QString clientVersion() const;
    void setClientVersion(const QString &version);
    QVEngineDelegate *delegate() const { return delegate_; }
    void setDelegate(QVEngineDelegate *delegate) { delegate_ = delegate; }
    DBManager &database() { return *database_; }

    // The host, or "N/A" when none is set.
    QString getHost() const;
    void setServerHost(const QString &host, int port);
    void setProxy(const QString &proxy, int port);

    // addOperationWithTarget:selector:object: the name is for the log; the call
    // keeps whatever it captured alive until it has run or been cancelled. It
    // runs whatever stops came meanwhile; the session flows it starts honour
    // them (see queueFlow).
    void addOperation(const char *name, std::function<void()> operation);

    // Control (Engine core).
    bool initialize(bool setUpReachability);
    // Connects, asking again about a certificate the user rejected before.
    void run();
    // The user's (or the front end's) stop: logs out, and from now on nothing
    // connects again, whatever was under way, until run, reconnect or
    // resetToDefaults asks for a connection.
    void stop();
    // The stop of a quitting agent: from now on nothing is queued but the
    // logout, and no session is created, so the last exchange is the logout.
    void stopForGood();
    bool isStoppingForGood() const { return stoppingForGood_.load(); }
    // Waits up to that long for the queued work (the logout) to finish; true
    // when it did. For front ends that quit with a bound on the wait.
    bool waitUntilIdle(int milliseconds);
    // Stops and connects again: how the preferences ask for a connection to
    // the server they now name.
    void reconnect();
    void reset();
    void resetSession();
    bool checkCCC();

    // Timers; the three handlers are the timers' callbacks.
    void scheduleReconnect();
    // Reads the session's intervals on the queue (the session is the queue's
    // alone) and creates the timers from them on the main thread.
    void schedulekeepaliveAndReauth();
    void keepaliveHandler();
    void reauthHandler();
    void reConnectHandler();
    // Seconds until the reconnect timer fires, -1 when none is set (main thread).
    double secondsUntilReconnect() const;

    // Main-thread hand-off of the dictionaries built on the queue.
    void handleState(const QVariantMap &report);
    void verifyFingerprint(const QVariantMap &request);
    void notifyUser(const QVariantMap &request);

    // Session flows. connect and disconnect hide QObject's statics of the same
    // name inside this class; the engine's own code calls QObject::connect by name.
    bool connect();
    bool iterate();
    void authenticate();
    // A null user name means the dialog was cancelled.
    void useUsername(const QString &username, platform::SecretText password, bool save);
    void useCredentials(std::shared_ptr<CredentialsRequest> request);
    bool send_keepalive();
    bool reauthenticate();
    bool disconnect();
    void upgradeRequierd(const char *url);
    // Stops, forgets the rule base, the saved password and every approved
    // certificate, and connects from scratch. Returns at once: the keyring and
    // the database are cleared on the queue (the keyring may wait for the user
    // to unlock it), and done, when given, runs on the main thread afterwards
    // with whether the saved password is gone. A failure is also notified.
    void resetToDefaults(std::function<void(bool credentialsDeleted)> done = {});
    void performNotifyUser(const QString &message);
    void performNotifyUser(const QString &message, const QVariant &clickContext);

    // Saved credentials. False when an item was there and could not be deleted.
    bool deleteSavedCredentials();
    // Whether the PDP of the last authentication allows saving the password
    // (any thread). Front ends offer the choice with every credentials prompt.
    bool savePasswordAllowed() const { return allowSavePassword_.load(); }

    // Server trust.
    bool verify();
    void verifyResponse(int response, const QString &fingerprint, const QString &cn);
    // Whether the user has yet to answer a certificate question about the
    // current host. Nothing connects to it meanwhile.
    bool isTrustQuestionOpen() const;
    // The question the engine waits for the user to answer, whatever host it
    // is about (any thread). A front end shows this one: an answer about any
    // other certificate is discarded and the open question asked again.
    std::optional<TrustQuestion> openTrustQuestion() const;
    // The user's rejections hold for this run: a host whose rejected
    // certificate is presented again is not asked about and not connected to;
    // the engine keeps checking, quietly, whether it presents another one.
    bool isCertificateRejected(const QString &host) const;
    // Forgets the rejection for host (every host for an empty one), so that the
    // next attempt asks again. True when there was one.
    bool forgetRejectedCertificate(const QString &host = QString());
    // Forgets everything about trusting host: its rejection and the approval on
    // file (written at once), so that the next attempt asks as on first
    // contact. The fingerprint stays on file while another host uses the same
    // certificate name. True when something was known.
    bool forgetServer(const QString &host);

    // DNS SRV discovery (main thread). Asks for the SRV record of
    // "QUORVIN_NAC_SERVER._tcp." in the machine's DNS domain and returns at
    // once. When the answer is in (at most two seconds later), the last
    // record's server becomes host and port, unless the server configuration
    // was set again meanwhile (setServerHost): such an answer is stale and
    // changes nothing. A server found while a connection is wanted and none
    // was known is connected to. done, when given, then receives what
    // happened, on the main thread (at once when no DNS domain is known). A new
    // discovery replaces one still running, whose done is never called.
    using DiscoveryDone = std::function<void(const DiscoveryOutcome &)>;
    void resolveNacSRV(DiscoveryDone done = {});

    // Rule-base server selection. getPdpFromRuleBase sets host and port to the
    // server to try now when "Server Mode" is 1 with "Advanced Mode" on, and
    // clears the host when none is left; otherwise it changes nothing.
    void resetPdpRuleBase();
    void getPdpFromRuleBase();
    // The index of the rule of the engine's rule-base copy that matches this
    // machine's addresses, -1 for none.
    int matchPdpListToAddress();
    // A dotted IPv4 text as an IPv4 socket address (inet_aton rules); the port is
    // left alone. False for an empty or unparsable text.
    static bool addressFromString(const QString &text, sockaddr_in *address);
    // What the last selection found (any thread).
    RuleBaseSelection lastRuleBaseSelection() const;

    // Whether the calling thread is this engine's queue worker.
    bool isOnQueue() const;
    // Whether a protocol session exists right now.
    bool hasSession() const;

signals:
    // Every state report and every failure as it reaches the delegate, also
    // while none is set: for what watches the engine beside its front end
    // (the agent's status on the session bus).
    void stateReported(int state, const QVariant &data);
    void failureReported(const sentrel::ConnectionFailure &failure);

protected:
    // Test seams. The reconnect interval is kReconnectInterval in the agent.
    void setReconnectInterval(double seconds) { reconnectInterval_ = seconds; }
    double reconnectInterval() const { return reconnectInterval_; }
    // Period of a running timer in seconds, -1 when there is none (main thread).
    double keepaliveTimerSeconds() const;
    double reauthTimerSeconds() const;
    double reconnectTimerSeconds() const;
    ccc_session *session() const;
    // The reachability monitor's callback: what a change of the route to the
    // PDP does.
    void reachabilityChanged(uint32_t flags);

private:
    // The keep-alive and re-authentication intervals of a session, copied on
    // the queue for the main thread, which never reads the session itself.
    struct TimerIntervals {
        bool haveSession = false;
        int32_t keepaliveInterval = 0;
        int32_t keepaliveDuration = 0;
        int32_t reauthInterval = 0;
        int32_t reauthDuration = 0;
    };

    // A timer slot owned by the main thread. Any thread may cancel it: the
    // generation moves on at once, so a timer (or a posted request to create one)
    // from an older generation never acts, and the QTimer itself is released on
    // the main thread.
    struct TimerSlot {
        QTimer *timer = nullptr;
        std::atomic<uint64_t> generation{0};
        uint64_t timerGeneration = 0;
        // The mark of the flow that made the timer; what it queues carries it.
        uint64_t mark = 0;
    };

    void commonInit();
    void postToMain(std::function<void()> call);
    void applyProxy();
    // With fieldsMutex_ held: gives s the engine's proxy; and a new agent
    // session for host at the engine's port, time-out, client version and proxy,
    // expecting fingerprint and cn (empty: none, so that a handshake captures them).
    void applyProxyLocked(ccc_session *s) const;
    ccc_session *newSessionLocked(const QString &host, const QString &fingerprint, const QString &cn) const;
    void postState(int state, const QVariant &data = QVariant());
    void cancelTimer(TimerSlot &slot);
    void createTimer(TimerSlot &slot, double seconds, void (Engine::*handler)(), uint64_t mark);
    bool timerIsCurrent(const TimerSlot &slot) const;
    static double timerSeconds(const TimerSlot &slot);
    void postScheduleReconnect(uint64_t mark);
    void postSchedulekeepaliveAndReauth(uint64_t mark);
    void schedulekeepaliveAndReauth(const TimerIntervals &intervals, uint64_t mark);
    TimerIntervals currentTimerIntervals() const;
    // Plain calls always run; a Flow does not run once a stop came after its
    // mark; an Uncancellable call survives the stops' cancelling.
    enum class QueueCall { Plain, Flow, Uncancellable };
    void enqueue(const char *name, std::function<void()> operation, uint64_t mark, QueueCall kind);
    void queueFlow(const char *name, std::function<void()> operation, uint64_t mark);
    void queueFlow(const char *name, std::function<void()> operation) {
        queueFlow(name, std::move(operation), currentMark());
    }
    bool createSession(const QString &host);
    void dropSessionWithStaleTrust();
    bool probeCertificate(char *fingerprint, char *cn);
    bool blockedByTrustQuestion(const char *what) const;
    void postQuestion(const TrustQuestion &question);
    bool takeRejection();
    void rememberRejection(const QString &host, const QString &fingerprint, const QString &cn);
    std::optional<ConnectionFailure> rejectionFor(const QString &host) const;
    // Keeps why the current attempt failed, for postFailure.
    // proxyStatus: the session's proxy_status, which tells a failed handshake
    // through a proxy that refused the tunnel from any other.
    void noteFailure(ConnectionFailure::Kind kind, int32_t code, const QString &message, int proxyStatus = 0);
    void noteFailure(const ConnectionFailure &failure);
    // Hands the noted failure, if any, to the delegate on the main thread, with
    // the time of the next attempt as the timers stand by then.
    void postFailure();
    bool setUpReachability(const QString &host);
    // Moves the monitor to the server in force (main thread): one found later
    // by discovery, the rule base's next one. Only once initialize(true) asked
    // for monitoring; a change of route is what it acts on, not the state found.
    void followReachability(const QString &host);
    void stopUnreachable();
    // Stops are counted. Every flow (an attempt to connect, a keep-alive, a
    // re-authentication, a timer, a reachability change) carries a mark: the
    // count when it was asked for. Once the count has moved past its mark the
    // flow starts no further exchange and asks for nothing more (no connect,
    // no reconnect, no timer, no report of success), so the logout the stop
    // queued is the last thing the server hears and the stop holds until a
    // connection is asked for again.
    //
    // A failure that ends an attempt but keeps the wish to be connected (a
    // lost route, a refused keep-alive, a failed check before the retry) moves
    // the count on by one from its own mark only (endAttempt), so that it
    // cannot overtake a stop that came meanwhile; the attempt after it carries
    // the new mark.
    bool stoppedSince(uint64_t mark) const { return stops_.load() != mark; }
    // The mark of the flow running on the queue; elsewhere the mark under
    // which a connection is wanted now (stale after a stop).
    uint64_t currentMark() const;
    // Asks for a connection: the current count becomes the wish's mark.
    // byUser: the user asked (run), and the attempt is pending until it starts.
    uint64_t requestConnection(bool byUser = false);
    // Ends the attempt of mark (the session is logged out, timers and queued
    // work dropped) and moves mark on to the next attempt's. False, doing
    // nothing, when a stop came since mark. Also false when the user asked to
    // connect while the attempt was failing: dropping the queue dropped that
    // request's attempt, which is queued again at once under the new mark, so
    // the caller plans no retry of its own.
    bool endAttempt(uint64_t &mark);
    // endAttempt, then a new connect: the engine's own reconnect.
    void restart(uint64_t mark);
    // The attempt run() asked for, on the queue: the request is no longer
    // pending once it starts.
    void startRequestedAttempt();
    // What every stop does: timers and queued work dropped, the logout queued.
    void endSession();
    // Sleeps that long unless a stop comes first.
    void waitUnlessStopped(std::chrono::seconds duration, uint64_t mark);
    QString savedUsername() const;
    // The saved password of username: the one read ahead for this connection
    // when there is one, else read now (the store may ask the user to unlock it).
    // *problem says why a saved password could not be had, when one could not.
    platform::SecretText storedPassword(const QString &username, QString *problem);
    // Tells the front ends why the password is asked for though one was saved.
    void tellSavedPasswordUnreadable(const QString &username, const QString &problem);
    // Starts reading the saved user's password without prompting, so that the
    // keyring's round trip overlaps the exchanges before authentication;
    // replace drops one read ahead earlier and not used yet.
    void readPasswordAhead(bool replace);
    void rememberUser(const QString &username, const platform::SecretText &password, bool save);
    void keepCredentials(const CredentialsRequest &request);
    void clearKeptCredentials();

    platform::CallInbox *inbox_ = nullptr; // child: posted calls die with the engine
    std::atomic<int> mode_{0};
    ccc_session *ccc_ = nullptr;
    // What the live session was created to expect of the server; a session
    // that expects anything but the approval on file is replaced before use.
    QString sessionFingerprint_;
    QString sessionCn_;
    std::atomic<bool> stoppingForGood_{false};
    // stops_ and wanted_ change together under stopMutex_; a connection is
    // wanted while they are equal. runningMark_ is the queue's alone.
    std::atomic<uint64_t> stops_{0};
    std::atomic<uint64_t> wanted_{0};
    uint64_t runningMark_ = 0;
    // The mark of the user's request to connect (run) whose attempt has not
    // started yet; under stopMutex_.
    std::optional<uint64_t> userConnectPending_;
    std::atomic<bool> logoutQueued_{false};
    std::mutex stopMutex_;
    std::condition_variable stopSignal_;

    // The open certificate question, and a rejection the queue has yet to act on.
    mutable std::mutex trustMutex_;
    std::optional<TrustQuestion> openQuestion_;
    std::atomic<bool> rejectionPending_{false};
    struct RejectedCertificate {
        QString host;
        QString fingerprint;
        QString cn;
    };
    std::vector<RejectedCertificate> rejectedCertificates_;

    mutable std::mutex failureMutex_;
    std::optional<ConnectionFailure> failure_;
    std::atomic<bool> allowSavePassword_{false};
    std::unique_ptr<platform::OperationQueue> operationQueue_;

    // host_, port_, operationTimeout_, proxy_, proxyPort_, clientVersion_ and the
    // ccc_ slot are read and written from the main thread and the queue.
    mutable std::mutex fieldsMutex_;
    QString host_;
    int port_ = 443;
    int operationTimeout_ = kDefaultOperationTimeout;
    QString proxy_;
    int proxyPort_ = 0;
    QString clientVersion_;

    QVEngineDelegate *delegate_ = nullptr;
    TimerSlot keepaliveTimer_;
    TimerSlot reauthTimer_;
    TimerSlot reconnectTimer_;
    double reconnectInterval_ = kReconnectInterval;
    std::unique_ptr<DBManager> database_;
    std::atomic<bool> watchReachability_{false};
    // Set up before the host name resolved: the engine went on as if the host
    // were reachable, and the first report of a route only confirms that.
    bool reachabilityAssumed_ = false;
    std::unique_ptr<platform::Reachability> reachability_;

    // Every setServerHost moves the server configuration on; a discovery
    // applies its answer only to the configuration it was asked for.
    std::atomic<uint64_t> serverConfigurations_{0};
    std::unique_ptr<DNSSRVResolver> discovery_; // main thread
    // An attempt found no server to connect to: the server discovery finds
    // starts the next. A run during discovery waits for its answer.
    std::atomic<bool> awaitingServer_{false};
    bool connectOnDiscovery_ = false; // main thread

    // Credentials kept across a session restart; only the queue touches them.
    QString username_;
    platform::SecretText password_;
    bool haveKeptCredentials_ = false;
    bool saveCredentials_ = false;
    // The saved password read ahead by connect(), for that user; only the
    // queue touches them.
    std::future<std::optional<platform::SecretText>> passwordAhead_;
    QString passwordAheadUser_;

    // The data of the connecting report; initialize sets it just before.
    std::atomic<bool> animateReconnect_{true};

    // Rule base: the engine's copy, the matched rule (an index into the copy,
    // which stays the same until the copy is dropped, -1 for none) and the
    // server index. Selection runs on the main thread and on the queue.
    static int matchRule(const QVariantList &rules, const QStringList &machineAddresses);
    mutable std::mutex ruleBaseMutex_;
    QVariantList pdpRuleBase_;
    bool haveRuleBase_ = false;
    int currPdpRule_ = -1;
    uint32_t pdpServerIdx_ = 0;
    RuleBaseSelection lastSelection_;
};

} // namespace sentrel
