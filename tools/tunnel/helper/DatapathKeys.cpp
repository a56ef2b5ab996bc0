/*
 * Checks a configuration's algorithm names and the key lengths of both directions, then turns the
 * hex keys into one outbound and one inbound association.
 */
#include "tunnel/helper/DatapathKeys.h"

#include "tunnel/esp/KeyBytes.h"

namespace sentrel::tunnel {

bool checkDatapathKeys(const TunnelConfig &config, std::string *why) {
    esp::EspSuite suite;
    if (!esp::suiteFromNames(config.cryptAlg, config.authAlg, &suite, why)) return false;
    // The outbound and inbound keys are checked apart, and the prefix names the direction that
    // failed.
    if (!esp::checkKeyLengths(suite, config.encEncKey.bytes(), config.encAuthKey.bytes(), why)) {
        *why = "enc-spi keys: " + *why;
        return false;
    }
    if (!esp::checkKeyLengths(suite, config.decEncKey.bytes(), config.decAuthKey.bytes(), why)) {
        *why = "dec-spi keys: " + *why;
        return false;
    }
    return true;
}

bool makeDatapathKeys(const TunnelConfig &config, DatapathKeys *out, std::string *why) {
    // The check comes first, so this suiteFromNames call has already succeeded once with the same
    // names.
    if (!checkDatapathKeys(config, why)) return false;
    esp::suiteFromNames(config.cryptAlg, config.authAlg, &out->suite, why);
    esp::KeyBytes encEnc, encAuth, decEnc, decAuth;
    // Any key that does not parse as hex refuses the whole set.
    if (!encEnc.setHex(config.encEncKey.hex()) || !encAuth.setHex(config.encAuthKey.hex()) ||
        !decEnc.setHex(config.decEncKey.hex()) || !decAuth.setHex(config.decAuthKey.hex())) {
        *why = "a key is not hexadecimal";
        return false;
    }
    out->outbound =
        esp::Association::create(esp::Direction::Outbound, out->suite, config.encSpi, encEnc.data(),
                                 encEnc.size(), encAuth.data(), encAuth.size(), why);
    // Both associations are attempted; *why holds the reason of the last one that failed.
    out->inbound = esp::Association::create(esp::Direction::Inbound, out->suite, config.decSpi, decEnc.data(),
                                            decEnc.size(), decAuth.data(), decAuth.size(), why);
    return out->outbound && out->inbound;
}

} // namespace sentrel::tunnel
