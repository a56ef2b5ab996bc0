/*
 * Routes each gateway request by its header type to one answer method, which fills a reply tree,
 * then applies the fault rules, records the request and turns the tree into the wire reply. The
 * constructor only keeps references, so open must run before any request: it loads the certificate
 * issuer and the client CA store that certificate logins are checked against. Sessions, challenge
 * dialogues, office addresses and registration keys are maps shared by all requests and guarded by
 * mutex_. finish writes one redacted record and one log line per request.
 */
#include "pdp-sim/GatewayProtocol.h"

#include <arpa/inet.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>

#include "ccc/ccc.h"
#include "pdp-sim/GatewayRequest.h"
#include "pdp-sim/SimLog.h"

namespace sentrel::pdpsim {
namespace {

// The request header types, compared exactly against the :type of the request header; a type
// matching none of them is answered with return code 601.
constexpr const char *kHello = "ClientHello";
constexpr const char *kLocation = "LocationAwareness";
constexpr const char *kUserPass = "UserPass";
constexpr const char *kChallenge = "MultiChallange";
constexpr const char *kCertAuth = "CertAuth";
constexpr const char *kSettings = "ClientSettings";
constexpr const char *kKeys = "KeyManagement";
constexpr const char *kEnroll = "CertEnrollmentRequest";
constexpr const char *kRenew = "CertRenewalRequest";

// A CA file may hold several certificates; every one of them is trusted.
bool loadCas(const std::string &path, X509_STORE *store, std::string *error) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) return *error = "cannot read the client CA file " + path, false;
    int count = 0;
    // PEM_read_X509 returns null at the end of the file or at the first block it cannot read,
    // which ends the loop; the store takes its own reference, so each certificate is freed at
    // once.
    while (X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
        ++count;
    }
    std::fclose(f);
    // A file without a readable certificate is an error rather than an empty trust list.
    if (count == 0) return *error = "no certificate in " + path, false;
    return true;
}

} // namespace

GatewayProtocol::GatewayProtocol(const SimOptions &options, FaultSource &faults, RecordSink &records)
    : options_(options), gw_(options.gateway), faults_(faults), records_(records) {}

GatewayProtocol::~GatewayProtocol() {
    // clientCas_ stays null when no CA file is used, and X509_STORE_free accepts null.
    X509_STORE_free(clientCas_);
}

bool GatewayProtocol::open(std::string *error) {
    // The issuer is set up first, so a failing issuer stops open before any CA is read.
    if (!openIssuer(error)) return false;
    std::string ca = gw_.clientCaFile;
    // Without an explicit client CA the state directory's ca.crt is used, the same file openIssuer
    // falls back to as its issuer certificate.
    if (ca.empty() && !options_.stateDir.empty()) ca = options_.stateDir + "/ca.crt";
    if (ca.empty()) return true; // certificate logins are then refused
    clientCas_ = X509_STORE_new();
    return clientCas_ && loadCas(ca, clientCas_, error);
}

size_t GatewayProtocol::sessionCount() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

bool GatewayProtocol::issuedKeys(const std::string &sessionId, IssuedKeys *out) const {
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(sessionId);
    if (found == sessions_.end() || !found->second.keysIssued) return false;
    *out = found->second.keys;
    return true;
}

Reply GatewayProtocol::handle(const std::string &path, const std::string &body, const std::string &peer,
                              X509 *peerCert) {
    // Request keeps a reference to body and offsets into it, so body must outlive rq, which it
    // does within this call.
    Request rq(body);
    rq.path = path;
    rq.peer = peer;
    rq.peerCert = peerCert;

    // One draw of the fault rules per request, keyed by its type (empty for an unreadable body),
    // taken before the lock.
    FaultActions faults = faults_.next(rq.type);
    // From here on the shared maps change, so the answer, the record and the wire reply are all
    // built under the lock.
    std::lock_guard lock(mutex_);
    ReplyTree reply("CCCServerResponse");
    reply.set("ResponseHeader/id", rq.id);
    reply.set("ResponseHeader/type", rq.type);
    reply.set("ResponseHeader/session_id", rq.sessionId);
    // Every reply starts with code 600 and echoes the request's id, type and session id; only
    // refusals such as 402 or 505 overwrite the code.
    reply.set("ResponseHeader/return_code", 600);

    if (rq.type == kHello) {
        answerHello(rq, reply);
    } else if (rq.type == kLocation) {
        answerLocation(rq, reply);
    } else if (rq.type == kUserPass) {
        answerUserPass(rq, reply);
    } else if (rq.type == kChallenge) {
        answerChallenge(rq, reply);
    } else if (rq.type == kCertAuth) {
        answerCertAuth(rq, reply);
    } else if (rq.type == kSettings) {
        answerSettings(rq, reply);
    } else if (rq.type == kKeys) {
        answerKeys(rq, reply);
    } else if (rq.type == kEnroll) {
        answerEnrollment(rq, reply);
    } else if (rq.type == kRenew) {
        answerRenewal(rq, reply);
    } else {
        // Not a request of this dialogue: the client sent something malformed.
        reply.set("ResponseHeader/return_code", 601);
    }
    // The faults act on the tree before it is recorded and logged, so the log shows the code the
    // client gets; wireReply receives them as well.
    applyTreeFaults(faults, reply);
    finish(rq, reply, faults);
    return wireReply(faults, reply);
}

void GatewayProtocol::answerHello(Request &, ReplyTree &reply) {
    reply.set("ResponseData/connectivity_info/connect_with_certificate_url", gw_.certPath);
    reply.set("ResponseData/upgrade_configuration/upgrade_mode", gw_.upgradeMode);
    reply.set("ResponseData/upgrade_configuration/available_client_version", gw_.offeredVersion);
    reply.set("ResponseData/upgrade_configuration/client_upgrade_url", gw_.clientUpgradeUrl);
}

void GatewayProtocol::answerLocation(Request &, ReplyTree &reply) {
    reply.set("ResponseData/location", gw_.location);
}

void GatewayProtocol::finish(Request &rq, const ReplyTree &reply, const FaultActions &faults) {
    RequestRecord record;
    record.time = recordTime();
    record.peer = rq.peer;
    record.type = rq.type;
    record.id = rq.id;
    record.sessionId = rq.sessionId;
    record.knownSession = rq.known;
    record.user = rq.user;
    record.faults = faults.rules;
    // Values read through secret, such as passwords and registration keys, appear as <redacted> in
    // the recorded body.
    record.body = rq.redactedBody();
    records_.add(record);

    const ReplyTree::Node *code = reply.find("ResponseHeader/return_code");
    const ReplyTree::Node *status = reply.find("ResponseData/authn_status");
    std::string faultText;
    for (const auto &rule : record.faults)
        faultText += " [fault " + rule + "]";
    // One line per request, e.g. "peer /clients/ UserPass user u1 -> return_code 600 done"; the
    // user part appears only when an answer method set rq.user.
    simLog("%s %s %s%s%s -> %s%s%s", record.peer.c_str(), rq.path.c_str(),
           record.type.empty() ? "(malformed request)" : record.type.c_str(), rq.user ? " user " : "",
           rq.user ? rq.user->c_str() : "", code ? ("return_code " + code->value).c_str() : "reply",
           status ? (" " + status->value).c_str() : "", faultText.c_str());
}

} // namespace sentrel::pdpsim
