// The gateway's certificate enrollment (a one-time registration key buys a
// certificate) and renewal (a certificate of ours gets a new validity period).
// The PKCS#12 files travel reversed and in hexadecimal; the passwords and
// registration keys are scrambled.
#include <openssl/crypto.h>

#include <algorithm>
#include <filesystem>

#include "pdp-sim/GatewayProtocol.h"
#include "pdp-sim/GatewayRequest.h"
#include "pdp-sim/SimLog.h"

namespace sentrel::pdpsim {
namespace {

// :error_code values of the replies.
constexpr int kBadRequest = 1; // unknown registration key; a file that is not ours
constexpr int kInternal = 2;

// The wire form of a file: bytes reversed, lowercase hexadecimal.
std::string toWire(const std::string &der) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(der.size() * 2);
    for (auto it = der.rbegin(); it != der.rend(); ++it) {
        const auto byte = static_cast<unsigned char>(*it);
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

bool fromWire(const std::string &hex, std::string *der) {
    auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    if (hex.empty() || hex.size() % 2 != 0) return false;
    der->assign(hex.size() / 2, '\0');
    for (size_t i = 0; i < der->size(); ++i) {
        const int high = digit(hex[2 * i]), low = digit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        (*der)[der->size() - 1 - i] = static_cast<char>(high * 16 + low);
    }
    return true;
}

void wipe(std::string &text) {
    OPENSSL_cleanse(text.data(), text.size());
}

} // namespace

bool GatewayProtocol::openIssuer(std::string *error) {
    for (const auto &[user, key] : gw_.regKeys)
        regKeys_[key] = user;
    std::string cert = gw_.issuerCertFile, key = gw_.issuerKeyFile;
    if (cert.empty() && key.empty() && !options_.stateDir.empty()) {
        cert = options_.stateDir + "/ca.crt";
        key = options_.stateDir + "/ca.key";
        // Without a CA of its own the simulator only refuses enrollments.
        std::error_code ec;
        if (!std::filesystem::exists(key, ec)) return true;
    }
    if (cert.empty() && key.empty()) return true;
    return issuer_.load(cert, key, error);
}

void GatewayProtocol::answerEnrollment(Request &rq, ReplyTree &reply) {
    std::string regKey = unscramble(rq.secret("RequestData/regkey"));
    std::string password = unscramble(rq.secret("RequestData/password"));
    auto found = regKeys_.find(regKey);
    wipe(regKey);
    std::string der, error;
    if (found == regKeys_.end()) {
        reply.set("ResponseData/error_code", kBadRequest);
    } else if (!issuer_.enroll(found->second, password, gw_.certDays, &der, &error)) {
        simLog("enrollment of %s failed: %s", found->second.c_str(), error.c_str());
        reply.set("ResponseData/error_code", kInternal);
    } else {
        rq.user = found->second;
        regKeys_.erase(found); // a registration key enrolls once
        reply.set("ResponseData/error_code", 0);
        reply.set("ResponseData/binary", toWire(der));
    }
    wipe(password);
    wipe(der);
}

void GatewayProtocol::answerRenewal(Request &rq, ReplyTree &reply) {
    std::string old;
    std::string password = unscramble(rq.secret("RequestData/password"));
    const bool decoded = fromWire(rq.secret("RequestData/binary"), &old);
    std::string der, cn, error;
    bool refused = true;
    if (!decoded || !issuer_.renew(old, password, gw_.certDays, &der, &cn, &refused, &error)) {
        if (!error.empty()) simLog("renewal refused: %s", error.c_str());
        reply.set("ResponseData/error_code", refused ? kBadRequest : kInternal);
    } else {
        rq.user = cn;
        reply.set("ResponseData/error_code", 0);
        reply.set("ResponseData/binary", toWire(der));
    }
    wipe(password);
    wipe(old);
    wipe(der);
}

} // namespace sentrel::pdpsim
