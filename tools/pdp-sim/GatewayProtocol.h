// The gateway side of the simulator: the server side of the tunnel client's
// dialogue (hello, location, user and certificate authentication with challenge
// dialogues, client settings, key management, certificate enrollment and renewal) at /clients/ and at the path of
// certificate logins. Shares the fault rules and the record with the PDP side.
// Safe to call from many connection threads at once.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pdp-sim/CertIssuer.h"
#include "pdp-sim/FaultSource.h"
#include "pdp-sim/RecordSink.h"
#include "pdp-sim/ReplyTree.h"
#include "pdp-sim/SimOptions.h"
#include "pdp-sim/SimReply.h"

namespace sentrel::pdpsim {

// The security associations handed to one session by its last key exchange, as
// the gateway sent them (keys in hexadecimal, first byte first).
struct IssuedKeys {
    uint32_t omAddr = 0;
    uint32_t clientSpi = 0; // the SPI the client chose
    uint32_t encsaSpi = 0;
    uint32_t decsaSpi = 0;
    std::string encsaEncKey, encsaAuthKey, decsaEncKey, decsaAuthKey;
    bool rekey = false;
};

class GatewayProtocol {
public:
    GatewayProtocol(const SimOptions &options, FaultSource &faults, RecordSink &records);
    ~GatewayProtocol();
    GatewayProtocol(const GatewayProtocol &) = delete;
    GatewayProtocol &operator=(const GatewayProtocol &) = delete;

    // Loads the CA that client certificates must chain to.
    bool open(std::string *error);

    // One request on `path`; peerCert is the certificate the client presented in
    // the handshake, or none.
    Reply handle(const std::string &path, const std::string &body, const std::string &peer, X509 *peerCert);

    // What the last key exchange of a session handed out (for tests that compare
    // what the client read back); false when the session had none.
    bool issuedKeys(const std::string &sessionId, IssuedKeys *out) const;
    size_t sessionCount() const;
    // Told every key exchange's associations (before the reply goes out).
    void onKeysIssued(std::function<void(const std::string &sessionId, const IssuedKeys &)> listener) {
        keysIssued_ = std::move(listener);
    }

private:
    struct Session {
        std::string user;
        uint32_t omAddr = 0;
        IssuedKeys keys;
        bool keysIssued = false;
    };
    struct Dialogue {
        std::string user;
        size_t step = 0; // the prompt awaiting its answer
    };
    struct Request;

    void answerHello(Request &rq, ReplyTree &reply);
    void answerLocation(Request &rq, ReplyTree &reply);
    void answerUserPass(Request &rq, ReplyTree &reply);
    void answerChallenge(Request &rq, ReplyTree &reply);
    void answerCertAuth(Request &rq, ReplyTree &reply);
    void answerSettings(Request &rq, ReplyTree &reply);
    void answerKeys(Request &rq, ReplyTree &reply);
    void answerEnrollment(Request &rq, ReplyTree &reply);
    void answerRenewal(Request &rq, ReplyTree &reply);
    bool openIssuer(std::string *error);

    // The replies of the authentication exchanges.
    void accept(Request &rq, ReplyTree &reply, const std::string &user);
    void refuse(Request &rq, ReplyTree &reply, const std::string &message);
    void askNext(Request &rq, ReplyTree &reply, const std::string &user, size_t step);
    bool verifyClientCert(X509 *cert, std::string *subject, std::string *why) const;
    uint32_t allocateOfficeAddress();

    void finish(Request &rq, const ReplyTree &reply, const FaultActions &faults);

    const SimOptions &options_;
    const GatewayOptions &gw_;
    FaultSource &faults_;
    RecordSink &records_;
    X509_STORE *clientCas_ = nullptr;
    mutable std::mutex mutex_;
    std::map<std::string, Session> sessions_;
    std::map<std::string, Dialogue> dialogues_;
    uint32_t nextHost_ = 0;
    std::map<uint32_t, std::string> addressOwners_; // office-mode address, the user it was handed to
    CertIssuer issuer_;
    std::map<std::string, std::string> regKeys_; // key, user; each used once
    std::function<void(const std::string &, const IssuedKeys &)> keysIssued_;
};

} // namespace sentrel::pdpsim
