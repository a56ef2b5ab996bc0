/*
 * Answers one agent request body at a time and keeps the sessions it has handed out, all under
 * mutex_. handle() parses the body into a set tree and reads the header's type, id and session id.
 * It looks up the session and builds a reply that echoes the header, then passes it to one answer
 * function per request type. The drawn fault actions are applied next, and finish() updates the
 * sessions from the reply's final ReturnCode before recording and logging the exchange. The login
 * token issued by a methods query is what an authentication must prove it holds.
 */
#include "pdp-sim/PdpProtocol.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "ccc/ccc.h"
#include "pdp-sim/SessionIds.h"
#include "pdp-sim/SimLog.h"

namespace sentrel::pdpsim {

// What the request said, read from its set tree.
struct PdpProtocol::Request {
    // passwordOffset is measured from this pointer, so the tree's strings must point into the
    // caller's body and not into a copy.
    const char *text = nullptr; // the body the tree points into
    setlite_child *root = nullptr;
    setlite_child *data = nullptr; // :RequestData
    std::string type;
    std::string id;
    std::string sessionId;
    // Points into sessions_; it stays valid while mutex_ is held, and only finish() erases an
    // entry.
    Session *session = nullptr;
    bool known = false; // the session id was one of ours when the request came
    std::optional<PasswordCheck> password;
    // Set only when an authentication request carries :password; a length of 0 means the record
    // keeps the body unchanged.
    size_t passwordOffset = 0; // where the :password value sits in the body
    size_t passwordLength = 0;
};

namespace {

constexpr const char *kHello = "NACHello";
constexpr const char *kMethods = "NacGetSupportedAuthenticationMethods";
constexpr const char *kAuth = "NACuserNpassAuth";
constexpr const char *kSessionConfig = "NACSessionConfig";
constexpr const char *kKeepAlive = "NACKeepAlive";
constexpr const char *kLogout = "NacLogOut";

// Tolerates a null node, so a missing root or header makes every later lookup yield null and every
// name come out empty.
setlite_child *childOf(setlite_child *node, const char *attr) {
    return node ? setlite_first(node, attr, static_cast<uint32_t>(std::strlen(attr))) : nullptr;
}

std::string nameOf(setlite_child *node) {
    uint32_t len = 0;
    const char *name = node ? setlite_getname(node, &len) : nullptr;
    return name ? std::string(name, len) : std::string();
}

// The answer functions return through this, so a refusal ends their work with a ReturnCode and
// ErrorDesc in place.
void refuse(ReplyTree &reply, int code, const std::string &desc) {
    reply.set("ResponseData/ReturnCode", code);
    reply.set("ResponseData/ErrorDesc", desc);
}

void unknownSession(ReplyTree &reply) {
    refuse(reply, 2, "The session ID is unknown to this server");
}

} // namespace

PdpProtocol::PdpProtocol(const SimOptions &options, const AuthKey &authKey, FaultSource &faults,
                         RecordSink &records)
    : options_(options), authKey_(authKey), faults_(faults), records_(records) {}

size_t PdpProtocol::sessionCount() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

Reply PdpProtocol::handle(const std::string &body, const std::string &peer) {
    Request rq;
    RequestRecord record;
    record.time = recordTime();
    record.peer = peer;

    uint32_t position = 0;
    int32_t remaining = static_cast<int32_t>(body.size());
    rq.text = body.data();
    rq.root = setlite_read(rq.text, &position, &remaining);
    // If the tree has no header, type stays empty and the request falls to the 601 branch below.
    setlite_child *header = childOf(rq.root, ":RequestHeader");
    rq.data = childOf(rq.root, ":RequestData");
    rq.type = nameOf(childOf(header, ":type"));
    rq.id = nameOf(childOf(header, ":id"));
    rq.sessionId = nameOf(childOf(header, ":session_id"));

    // The fault actions are drawn before the lock. Everything from here through finish() runs
    // under it, so the lookup and the bookkeeping act on the same session state.
    FaultActions faults = faults_.next(rq.type);
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(rq.sessionId);
    rq.session = found == sessions_.end() ? nullptr : &found->second;
    rq.known = rq.session != nullptr;

    ReplyTree reply("CCCServerResponse");
    reply.set("ResponseHeader/id", rq.id);
    reply.set("ResponseHeader/type", rq.type);
    reply.set("ResponseHeader/session_id", rq.sessionId);
    // Every reply starts with header return_code 600; only a type this protocol does not know
    // replaces it with 601.
    reply.set("ResponseHeader/return_code", 600);

    if (rq.type == kHello) {
        answerHello(rq, reply);
    } else if (rq.type == kMethods) {
        answerMethods(rq, reply);
    } else if (rq.type == kAuth) {
        answerAuth(rq, reply);
    } else if (rq.type == kSessionConfig) {
        answerSessionConfig(rq, reply);
    } else if (rq.type == kKeepAlive) {
        answerKeepAlive(rq, reply);
    } else if (rq.type == kLogout) {
        answerLogout(rq, reply);
    } else {
        // Not a request of this protocol: the client sent something malformed.
        reply.set("ResponseHeader/return_code", 601);
    }

    applyFaults(faults, reply);
    record.faults = faults.rules;
    record.body = body;
    // record.body is a copy of body, so offsets into rq.text hold for it too. For example, a
    // 64-character :password at offset 120 becomes "<redacted>" in the record only.
    if (rq.passwordLength > 0) record.body.replace(rq.passwordOffset, rq.passwordLength, "<redacted>");
    finish(rq, reply, record);
    // The tree is freed last because rq.data and every node lookup point into it.
    setlite_free(rq.root);

    return wireReply(faults, reply);
}

void PdpProtocol::answerHello(Request &, ReplyTree &reply) {
    // The new id is registered only in finish(), and only if the final reply still carries it
    // after the faults.
    reply.set("ResponseHeader/session_id", randomHex(static_cast<size_t>(options_.sessionIdLength)));
    reply.set("ResponseData/ClusterWaitTime", options_.clusterWait);
    reply.group("ResponseData/portal_list");
    for (const auto &portal : options_.portals)
        reply.append("ResponseData/portal_list", portal);
}

void PdpProtocol::answerMethods(Request &rq, ReplyTree &reply) {
    if (!rq.session) return unknownSession(reply);
    // Each methods query replaces the token, so an earlier token stops working.
    rq.session->loginToken = randomHex(32);
    reply.set("ResponseData/ReturnCode", 0);
    reply.append("ResponseData/UserAuthMethods");
    const std::string base = "ResponseData/UserAuthMethods/1/";
    reply.set(base + "type", "userNpass");
    reply.set(base + "supported", 1);
    reply.set(base + "params/publicKey", authKey_.publicKeyText());
    reply.set(base + "params/agentAllowSavePassword", options_.allowSave ? 1 : 0);
    reply.set(base + "params/LoginToken", rq.session->loginToken);
}

void PdpProtocol::answerAuth(Request &rq, ReplyTree &reply) {
    setlite_child *passwordNode = childOf(rq.data, ":password");
    std::string user = nameOf(childOf(rq.data, ":username"));
    std::string hex = nameOf(passwordNode);
    if (passwordNode) {
        uint32_t len = 0;
        const char *name = setlite_getname(passwordNode, &len);
        // The name pointer lies inside the body, so its distance from rq.text is the value's
        // offset there.
        rq.passwordOffset = static_cast<size_t>(name - rq.text);
        rq.passwordLength = len;
    }
    PasswordCheck check;
    check.hexLength = hex.size();
    std::string plain;
    // Decryption is tried even for an unknown session, so the record shows what the password check
    // found.
    check.decrypted = authKey_.decrypt(hex, &plain);

    if (rq.session && check.decrypted) {
        const std::string &token = rq.session->loginToken;
        // The decrypted text must begin with the token; what follows it is the password. With a
        // 32-character token and plain = token + "secret", given is "secret".
        check.tokenMatched = !token.empty() && plain.size() >= token.size() &&
                             CRYPTO_memcmp(plain.data(), token.data(), token.size()) == 0;
        auto known = options_.users.find(user);
        if (check.tokenMatched && known != options_.users.end()) {
            std::string given = plain.substr(token.size());
            // The sizes are compared first, because CRYPTO_memcmp reads given.size() bytes of both
            // strings.
            check.matched = given.size() == known->second.size() &&
                            CRYPTO_memcmp(given.data(), known->second.data(), given.size()) == 0;
            OPENSSL_cleanse(given.data(), given.size());
        }
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    rq.password = check;

    // This comes after the password check so that even a request for an unknown session records
    // its check.
    if (!rq.session) return unknownSession(reply);
    // The user name is stored before any refusal, so it is kept even when the attempt fails.
    rq.session->user = user;
    if (!check.decrypted) return refuse(reply, 1, "The password could not be decrypted");
    if (!check.tokenMatched) return refuse(reply, 1, "The login token is not valid");
    // The agent retries a mistyped password on the same token, so the token stays
    // good until it has let a user in (or the next methods query replaces it).
    if (!check.matched) return refuse(reply, 300, "Wrong user name or password");
    rq.session->loginToken.clear();
    reply.set("ResponseData/ReturnCode", 0);
    reply.set("ResponseData/reAuthenticationInterval", options_.reauthInterval);
}

void PdpProtocol::answerSessionConfig(Request &rq, ReplyTree &reply) {
    // The agent reads the intervals before the return code, so they are always there.
    reply.set("ResponseData/ServerConfig/KeepAliveInterval", options_.keepAliveInterval);
    reply.set("ResponseData/AgentGlobalProps/nac_agent_expected_keep_alive_duration",
              options_.keepAliveDuration);
    reply.set("ResponseData/AgentGlobalProps/nac_agent_expected_reauthenticate_duration",
              options_.reauthDuration);
    if (!rq.session) return unknownSession(reply);
    if (!rq.session->authenticated) return refuse(reply, 1, "The session is not authenticated");
    reply.set("ResponseData/ReturnCode", 0);
}

void PdpProtocol::answerKeepAlive(Request &rq, ReplyTree &reply) {
    if (!rq.session) return unknownSession(reply);
    if (!rq.session->authenticated) return refuse(reply, 1, "The session is not authenticated");
    reply.set("ResponseData/ReturnCode", 0);
}

void PdpProtocol::answerLogout(Request &rq, ReplyTree &reply) {
    if (!rq.session) return unknownSession(reply);
    reply.set("ResponseData/ReturnCode", 0);
}

void PdpProtocol::applyFaults(const FaultActions &faults, ReplyTree &reply) const {
    // Later steps override earlier ones. A fault errorDesc replaces the "Simulated failure" text,
    // and a fault upgradeUrl is set even when the code is not 202.
    if (faults.empty()) return;
    if (faults.returnCode) {
        int code = *faults.returnCode;
        reply.set("ResponseData/ReturnCode", code);
        reply.remove("ResponseData/ErrorDesc");
        if (code != 0)
            reply.set("ResponseData/ErrorDesc",
                      "Simulated failure (ReturnCode " + std::to_string(code) + ")");
        // With no fault URL, a code of 202 falls back to the configured upgrade URL.
        if (code == 202)
            reply.set("ResponseData/UpgradeParamSet/DOWNLOAD_URL",
                      faults.upgradeUrl.value_or(options_.upgradeUrl));
    }
    if (faults.upgradeUrl) reply.set("ResponseData/UpgradeParamSet/DOWNLOAD_URL", *faults.upgradeUrl);
    if (faults.errorDesc) reply.set("ResponseData/ErrorDesc", *faults.errorDesc);
    // Tree faults run last, so their edits act on the reply with all other faults in it.
    applyTreeFaults(faults, reply);
}

// Session bookkeeping follows what the reply finally says, faults included: a
// hello registers the id it hands out, an accepted authentication marks the
// session, an accepted logout ends it.
void PdpProtocol::finish(Request &rq, const ReplyTree &reply, RequestRecord &record) {
    const ReplyTree::Node *codeNode = reply.find("ResponseData/ReturnCode");
    std::optional<int> code;
    // With no ReturnCode node, or an empty one, code stays unset: authentication is then not
    // accepted, and a logout leaves its session in place.
    if (codeNode && !codeNode->value.empty()) code = std::atoi(codeNode->value.c_str());

    if (rq.type == kHello) {
        const ReplyTree::Node *id = reply.find("ResponseHeader/session_id");
        // Assigning a fresh Session resets any existing entry that has the same id.
        if (id && !id->value.empty()) sessions_[id->value] = Session{};
    } else if (rq.session && rq.type == kAuth) {
        // This is set on every authentication, so a failed attempt also removes authentication
        // granted earlier.
        rq.session->authenticated = code == 0;
    } else if (rq.session && rq.type == kLogout && code == 0) {
        // The pointer is cleared because the erase leaves it dangling.
        sessions_.erase(rq.sessionId);
        rq.session = nullptr;
    }

    record.type = rq.type;
    record.id = rq.id;
    record.sessionId = rq.sessionId;
    // This keeps the state from the moment the request arrived, so a successful logout is still
    // recorded as a known session.
    record.knownSession = rq.known;
    record.password = rq.password;
    record.returnCode = code;
    records_.add(record);
    std::string faultText;
    for (const auto &rule : record.faults)
        faultText += " [fault " + rule + "]";
    // At most 16 characters of the session id are logged, with "..." added when it is longer; a
    // reply without a code is logged as "reply".
    simLog("%s %s id %s session %.16s%s -> %s%s", record.peer.c_str(),
           record.type.empty() ? "(malformed request)" : record.type.c_str(), record.id.c_str(),
           record.sessionId.empty() ? "-" : record.sessionId.c_str(),
           record.sessionId.size() > 16 ? "..." : "",
           code ? ("ReturnCode " + std::to_string(*code)).c_str() : "reply", faultText.c_str());
}

} // namespace sentrel::pdpsim
