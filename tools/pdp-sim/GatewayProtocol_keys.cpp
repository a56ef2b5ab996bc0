// The gateway's key management: an office-mode address per session, kept over
// rekeys unless told to move it, and fresh random keys and SPIs for both
// security associations.
#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pdp-sim/GatewayProtocol.h"
#include "pdp-sim/GatewayRequest.h"

namespace sentrel::pdpsim {
namespace {

// The refusal of a key request for a session that is not (or no longer) there.
constexpr int kNoSuchSession = 2006;

std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

uint32_t addressOf(const std::string &text) {
    in_addr a{};
    inet_pton(AF_INET, text.c_str(), &a);
    return ntohl(a.s_addr);
}

std::string randomKey(int bytes) {
    std::vector<unsigned char> key(static_cast<size_t>(bytes));
    if (bytes > 0) RAND_bytes(key.data(), bytes);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : key) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    OPENSSL_cleanse(key.data(), key.size());
    return text;
}

uint32_t randomSpi() {
    uint32_t spi = 0;
    // SPIs below 256 are reserved.
    while (spi < 256)
        RAND_bytes(reinterpret_cast<unsigned char *>(&spi), sizeof spi);
    return spi;
}

void setSa(ReplyTree &reply, const std::string &path, uint32_t spi, const std::string &enc,
           const std::string &auth) {
    reply.set(path + "/spi", hex32(spi));
    reply.set(path + "/enckey", enc);
    reply.set(path + "/authkey", auth);
}

} // namespace

uint32_t GatewayProtocol::allocateOfficeAddress() {
    const std::string &network = gw_.officeNetwork;
    const auto slash = network.find('/');
    const int bits = std::atoi(network.c_str() + slash + 1);
    const uint32_t mask = 0xFFFFFFFFu << (32 - bits);
    const uint32_t hosts = ~mask - 1; // without the network and broadcast addresses
    const uint32_t base = addressOf(network.substr(0, slash)) & mask;
    return base + 1 + (nextHost_++ % hosts);
}

void GatewayProtocol::answerKeys(Request &rq, ReplyTree &reply) {
    auto found = sessions_.find(rq.sessionId);
    rq.known = found != sessions_.end();
    if (!rq.known) {
        reply.set("ResponseData/error_code", kNoSuchSession);
        return;
    }
    Session &session = found->second;
    rq.user = session.user;
    // A rekey comes from a new login: the address the client asks to keep is its
    // own when it was handed to the same user, so that its traffic goes on
    // (unless the gateway is told to move it on every rekey).
    const bool rekey = rq.value("RequestData/rekey") == "true";
    const uint32_t requested =
        static_cast<uint32_t>(std::strtoul(rq.value("RequestData/req_om_addr").c_str(), nullptr, 16));
    auto owner = addressOwners_.find(requested);
    if (rekey && gw_.newAddressOnRekey)
        session.omAddr = allocateOfficeAddress();
    else if (session.omAddr == 0 && requested != 0 && rekey && owner != addressOwners_.end() &&
             owner->second == session.user)
        session.omAddr = requested;
    if (session.omAddr == 0) session.omAddr = allocateOfficeAddress();
    addressOwners_[session.omAddr] = session.user;

    IssuedKeys keys;
    keys.rekey = rekey;
    keys.omAddr = session.omAddr;
    keys.clientSpi = static_cast<uint32_t>(std::strtoul(rq.value("RequestData/SPI").c_str(), nullptr, 16));
    keys.encsaSpi = randomSpi();
    // The client receives on the SPI it chose itself.
    keys.decsaSpi = keys.clientSpi;
    keys.encsaEncKey = randomKey(gw_.encKeyLength());
    keys.encsaAuthKey = randomKey(gw_.authKeyLength());
    keys.decsaEncKey = randomKey(gw_.encKeyLength());
    keys.decsaAuthKey = randomKey(gw_.authKeyLength());

    const int bits = std::atoi(gw_.officeNetwork.c_str() + gw_.officeNetwork.find('/') + 1);
    reply.set("ResponseData/om_addr", hex32(keys.omAddr));
    reply.set("ResponseData/om_subnet_mask", hex32(0xFFFFFFFFu << (32 - bits)));
    for (size_t i = 0; i < 3; ++i)
        reply.set("ResponseData/om_dns" + std::to_string(i),
                  hex32(i < gw_.dns.size() ? addressOf(gw_.dns[i]) : 0));
    reply.set("ResponseData/om_domain_name", gw_.domain);
    reply.set("ResponseData/lifetime", gw_.keyLifetime);
    reply.set("ResponseData/udpencapsulation", gw_.nattPort > 0 ? "true" : "false");
    if (gw_.nattPort > 0) reply.set("ResponseData/nattport", gw_.nattPort);
    reply.set("ResponseData/encalg", gw_.encalg);
    reply.set("ResponseData/authalg", gw_.authalg);
    setSa(reply, "ResponseData/client_encsa", keys.encsaSpi, keys.encsaEncKey, keys.encsaAuthKey);
    setSa(reply, "ResponseData/client_decsa", keys.decsaSpi, keys.decsaEncKey, keys.decsaAuthKey);
    if (keysIssued_) keysIssued_(rq.sessionId, keys);
    session.keys = std::move(keys);
    session.keysIssued = true;
}

} // namespace sentrel::pdpsim
