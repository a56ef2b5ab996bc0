// The gateway's authentication exchanges: user and password, the challenge
// dialogue, and certificate logins checked against the simulator's CA.
#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include "pdp-sim/GatewayProtocol.h"
#include "pdp-sim/GatewayRequest.h"
#include "pdp-sim/SessionIds.h"

namespace sentrel::pdpsim {
namespace {

// :return_code values of the header that refuse a certificate login.
constexpr int kInvalidCert = 402;
// Sent when certificate logins are off or arrive on another path than the certificate path;
// kInvalidCert when the certificate does not verify.
constexpr int kCertNotAllowed = 505;

bool samePassword(const std::string &given, const std::string &known) {
    // CRYPTO_memcmp takes the same time wherever equal-length inputs differ; inputs of different
    // lengths fail before any comparison.
    return given.size() == known.size() && CRYPTO_memcmp(given.data(), known.data(), given.size()) == 0;
}

} // namespace

void GatewayProtocol::accept(Request &, ReplyTree &reply, const std::string &user) {
    // Each successful login opens a session under a fresh random id; it has no office address or
    // keys until answerKeys runs for it.
    const std::string id = randomHex(static_cast<size_t>(gw_.sessionIdLength));
    sessions_[id].user = user;
    reply.set("ResponseData/authn_status", "done");
    reply.set("ResponseData/is_authenticated", "true");
    reply.set("ResponseData/session_id", id);
}

void GatewayProtocol::refuse(Request &, ReplyTree &reply, const std::string &message) {
    reply.set("ResponseData/authn_status", "done");
    reply.set("ResponseData/is_authenticated", "false");
    // The message is scrambled like the prompts sent by askNext.
    reply.set("ResponseData/error_message", scramble(message));
}

void GatewayProtocol::askNext(Request &, ReplyTree &reply, const std::string &user, size_t step) {
    const std::string id = randomHex(static_cast<size_t>(gw_.sessionIdLength));
    // Each step gets a new dialogue id, so an answered prompt's id cannot be used again; step
    // indexes gw_.challenge, which the callers keep in range.
    dialogues_[id] = Dialogue{user, step};
    reply.set("ResponseData/authn_status", "continue");
    reply.set("ResponseData/prompt", scramble(gw_.challenge[step].prompt));
    reply.set("ResponseData/session_id", id);
}

// With a password the user is checked at once; the user name alone starts the
// challenge dialogue when one is configured.
void GatewayProtocol::answerUserPass(Request &rq, ReplyTree &reply) {
    const std::string user = unscramble(rq.value("RequestData/username"));
    std::string password = unscramble(rq.secret("RequestData/password"));
    rq.user = user;
    auto known = options_.users.find(user);
    const bool matched = known != options_.users.end() && samePassword(password, known->second);
    const bool empty = password.empty();
    OPENSSL_cleanse(password.data(), password.size());
    // An empty password starts the challenge at step 0 whether or not the user is known; without a
    // challenge it is checked like any other password.
    if (empty && !gw_.challenge.empty()) return askNext(rq, reply, user, 0);
    if (!matched) return refuse(rq, reply, "Wrong user name or password");
    accept(rq, reply, user);
}

void GatewayProtocol::answerChallenge(Request &rq, ReplyTree &reply) {
    auto found = dialogues_.find(rq.value("RequestData/auth_session_id"));
    std::string answer = unscramble(rq.secret("RequestData/user_input"));
    rq.known = found != dialogues_.end();
    if (!rq.known) {
        OPENSSL_cleanse(answer.data(), answer.size());
        return refuse(rq, reply, "The challenge session is unknown");
    }
    // Copied out because the erase that follows would leave a reference dangling.
    const Dialogue dialogue = found->second;
    dialogues_.erase(found); // each prompt is answered once
    rq.user = dialogue.user;
    const bool right = samePassword(answer, gw_.challenge[dialogue.step].answer);
    OPENSSL_cleanse(answer.data(), answer.size());
    if (!right) return refuse(rq, reply, "Wrong answer");
    // Example: with three prompts, a right answer to step 1 opens step 2, and a right answer to
    // step 2 (2 + 1 == 3) accepts.
    if (dialogue.step + 1 < gw_.challenge.size()) return askNext(rq, reply, dialogue.user, dialogue.step + 1);
    accept(rq, reply, dialogue.user);
}

void GatewayProtocol::answerCertAuth(Request &rq, ReplyTree &reply) {
    // Even a valid certificate is refused with 505 when certificate logins are off or the request
    // came on another path than certPath.
    if (!gw_.certAuth || rq.path != gw_.certPath) {
        reply.set("ResponseHeader/return_code", kCertNotAllowed);
        return;
    }
    std::string subject;
    std::string why;
    if (!verifyClientCert(rq.peerCert, &subject, &why)) {
        // On failure rq.user carries the parenthesized reason, so the record and the log line show
        // why instead of a user name.
        rq.user = why;
        reply.set("ResponseHeader/return_code", kInvalidCert);
        return;
    }
    rq.user = subject;
    accept(rq, reply, subject);
}

// The client certificate must chain to the configured CA and be valid now; the
// user is its common name.
bool GatewayProtocol::verifyClientCert(X509 *cert, std::string *subject, std::string *why) const {
    if (!cert) return *why = "(no client certificate)", false;
    if (!clientCas_) return *why = "(no client CA configured)", false;
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    // No untrusted chain is passed, so every issuer up to the root must be in clientCas_.
    bool ok = ctx && X509_STORE_CTX_init(ctx, clientCas_, cert, nullptr) == 1 && X509_verify_cert(ctx) == 1;
    if (!ok)
        *why = std::string("(") +
               (ctx ? X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)) : "out of memory") + ")";
    X509_STORE_CTX_free(ctx);
    if (!ok) return false;
    char cn[256] = {0};
    // A longer name is cut to 255 bytes; a certificate without a common name leaves the buffer,
    // and so subject, empty.
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    *subject = cn;
    return true;
}

} // namespace sentrel::pdpsim
