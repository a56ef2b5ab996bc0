/*
 * Holds the gateway-side command-line options. takes() says whether an option name belongs to this
 * side by looking it up in kOptions, and apply() validates one value and stores it in the matching
 * field. encKeyLength and authKeyLength derive the key lengths to hand out from explicit byte
 * counts or from the ESP suite named by encalg and authalg. Options parsed by toInt are stored
 * only when valid, so a failed apply leaves that field unchanged.
 */
#include "pdp-sim/GatewayOptions.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "tunnel/esp/EspSuite.h"

namespace sentrel::pdpsim {
namespace {

// apply only receives options that takes() accepts from this list, so a new option must be added
// both here and to apply's chain.
const char *const kOptions[] = {"--gw-cert-path",
                                "--gw-upgrade-mode",
                                "--gw-offered-version",
                                "--gw-upgrade-url",
                                "--gw-location",
                                "--gw-challenge",
                                "--gw-client-ca",
                                "--gw-cert-auth",
                                "--gw-ranges",
                                "--gw-user-groups",
                                "--gw-desktop-policy",
                                "--gw-office-network",
                                "--gw-dns",
                                "--gw-domain",
                                "--gw-key-lifetime",
                                "--gw-natt-port",
                                "--gw-encalg",
                                "--gw-authalg",
                                "--gw-enc-key-bytes",
                                "--gw-auth-key-bytes",
                                "--gw-session-id-length",
                                "--proxy-port",
                                "--gw-regkey",
                                "--gw-issuer-cert",
                                "--gw-issuer-key",
                                "--gw-cert-days",
                                "--gw-tun",
                                "--gw-new-address-on-rekey"};

// Bounds are inclusive, and trailing text is refused. As an example, "65536" for a port fails
// against 0..65535. Each caller's range fits in int, so the cast keeps the value.
bool toInt(const std::string &text, long low, long high, int *out) {
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    *out = static_cast<int>(v);
    return true;
}

// inet_pton with AF_INET takes only the four-part dotted-decimal form, so "10.1" and "::1" are
// refused.
bool isAddress(const std::string &text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// A.B.C.D/N with N from 8 to 30: room for at least two clients.
bool isOfficeNetwork(const std::string &text) {
    auto slash = text.find('/');
    int bits = 0;
    return slash != std::string::npos && isAddress(text.substr(0, slash)) &&
           toInt(text.substr(slash + 1), 8, 30, &bits);
}

} // namespace

int GatewayOptions::encKeyLength() const {
    // An explicit 0 is kept as a zero length; only the default -1 falls through to the suite
    // lookup.
    if (encKeyBytes >= 0) return encKeyBytes;
    esp::EspSuite suite;
    std::string why;
    // Algorithm names that suiteFromNames rejects give 32 here instead of an error, since the
    // names are not checked when applied.
    return esp::suiteFromNames(encalg, authalg, &suite, &why) ? int(suite.encKeyBytes()) : 32;
}

int GatewayOptions::authKeyLength() const {
    if (authKeyBytes >= 0) return authKeyBytes;
    // With GCM the client does not look at the authentication key; SHA1's length is sent.
    esp::EspSuite suite;
    std::string why;
    // Unknown names also fall back to 20, the same value used for AEAD suites.
    if (!esp::suiteFromNames(encalg, authalg, &suite, &why) || suite.aead()) return 20;
    return int(suite.authKeyBytes());
}

bool GatewayOptions::takes(const std::string &opt) {
    return std::find(std::begin(kOptions), std::end(kOptions), opt) != std::end(kOptions);
}

// Checks run in order, and the first matching name handles the value. A name not in this chain
// falls through and returns true without changing anything.
bool GatewayOptions::apply(const std::string &opt, const std::string &value, std::string *why) {
    auto fail = [&](const char *reason) {
        *why = reason;
        return false;
    };
    if (opt == "--gw-cert-path") {
        // Must start with '/' and be at most 127 characters; "clients/cert/" is refused.
        if (value.empty() || value[0] != '/' || value.size() > 127) return fail("expected a path from /");
        certPath = value;
    } else if (opt == "--gw-upgrade-mode") {
        upgradeMode = value;
    } else if (opt == "--gw-offered-version") {
        offeredVersion = value;
    } else if (opt == "--gw-upgrade-url") {
        clientUpgradeUrl = value;
    } else if (opt == "--gw-location") {
        location = value;
    } else if (opt == "--gw-challenge") {
        auto eq = value.find('=');
        // The split is at the first '=': "Code=12=3" gives prompt "Code" and answer "12=3". The
        // prompt must be non-empty, but the answer may be empty. Steps are asked in the order
        // given.
        if (eq == std::string::npos || eq == 0) return fail("expected PROMPT=ANSWER");
        challenge.push_back({value.substr(0, eq), value.substr(eq + 1)});
    } else if (opt == "--gw-client-ca") {
        clientCaFile = value;
    } else if (opt == "--gw-cert-auth") {
        int on = 0;
        if (!toInt(value, 0, 1, &on)) return fail("expected 0 or 1");
        certAuth = on != 0;
    } else if (opt == "--gw-ranges") {
        rangesFile = value;
    } else if (opt == "--gw-user-groups") {
        userGroupsFile = value;
    } else if (opt == "--gw-desktop-policy") {
        desktopPolicyFile = value;
    } else if (opt == "--gw-office-network") {
        if (!isOfficeNetwork(value)) return fail("expected ADDRESS/BITS with 8 to 30 bits");
        officeNetwork = value;
    } else if (opt == "--gw-new-address-on-rekey") {
        int on = 0;
        if (!toInt(value, 0, 1, &on)) return fail("expected 0 or 1");
        newAddressOnRekey = on != 0;
    } else if (opt == "--gw-dns") {
        if (!isAddress(value)) return fail("expected an IPv4 address");
        // The first --gw-dns removes the default server, and later ones append. After three given
        // servers, a fourth is refused.
        if (!dnsGiven) dns.clear();
        dnsGiven = true;
        if (dns.size() == 3) return fail("at most three DNS servers");
        dns.push_back(value);
    } else if (opt == "--gw-domain") {
        domain = value;
    } else if (opt == "--gw-key-lifetime") {
        if (!toInt(value, 0, 99999999, &keyLifetime)) return fail("expected seconds");
    } else if (opt == "--gw-natt-port") {
        if (!toInt(value, 0, 65535, &nattPort)) return fail("expected a port from 0 to 65535");
        // Set only when the value is valid, so it records that the port came from the command
        // line.
        nattPortGiven = true;
    } else if (opt == "--gw-tun") {
        // Allows at most 15 characters, within the 16-byte Linux interface name limit including
        // its terminating NUL. It also refuses '/', ':', '%' and whitespace.
        if (value.empty() || value.size() > 15 || value.find_first_of("/: \t\n%") != std::string::npos)
            return fail("expected a device name of at most 15 characters");
        tunDevice = value;
    } else if (opt == "--gw-encalg") {
        // The algorithm names are stored as given; only encKeyLength/authKeyLength look them up.
        encalg = value;
    } else if (opt == "--gw-authalg") {
        authalg = value;
    } else if (opt == "--gw-enc-key-bytes") {
        // 0 is a valid explicit length here, unlike the default -1, which means "take the
        // algorithm's length".
        if (!toInt(value, 0, 512, &encKeyBytes)) return fail("expected 0 to 512");
    } else if (opt == "--gw-auth-key-bytes") {
        if (!toInt(value, 0, 512, &authKeyBytes)) return fail("expected 0 to 512");
    } else if (opt == "--gw-session-id-length") {
        if (!toInt(value, 1, 4096, &sessionIdLength)) return fail("expected 1 to 4096");
    } else if (opt == "--proxy-port") {
        if (!toInt(value, 0, 65535, &proxyPort)) return fail("expected a port from 0 to 65535");
    } else if (opt == "--gw-regkey") {
        auto eq = value.find('=');
        // Both user and key must be non-empty. The split is at the first '=', so the key may
        // itself contain '='.
        if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) return fail("expected USER=KEY");
        regKeys.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else if (opt == "--gw-issuer-cert") {
        issuerCertFile = value;
    } else if (opt == "--gw-issuer-key") {
        issuerKeyFile = value;
    } else if (opt == "--gw-cert-days") {
        // Negative day counts are accepted, up to 100 years either way.
        if (!toInt(value, -36500, 36500, &certDays)) return fail("expected days");
    }
    return true;
}

const char *GatewayOptions::usage() {
    return "Gateway (the tunnel client's dialogue, POST /clients/):\n"
           "  --gw-cert-path PATH       path of certificate logins, sent as\n"
           "                            :connect_with_certificate_url (default /clients/cert/)\n"
           "  --gw-upgrade-mode MODE    no_upgrade (default), ask_user or force_upgrade\n"
           "  --gw-offered-version V    :available_client_version (default 1.0)\n"
           "  --gw-upgrade-url URL      :client_upgrade_url\n"
           "  --gw-location IN|OUT      the location answer (default OUT)\n"
           "  --gw-challenge P=A        one prompt of the challenge dialogue and its answer\n"
           "                            (repeatable, asked in order; none: no challenge)\n"
           "  --gw-client-ca FILE       CA that client certificates must chain to (PEM;\n"
           "                            default the state directory's ca.crt)\n"
           "  --gw-cert-auth 0|1        accept certificate logins (default 1)\n"
           "  --gw-ranges FILE          split-tunnel ranges, one 'FROM TO' per line\n"
           "  --gw-user-groups FILE     groups, one 'USER: GROUP, GROUP' per line ('*': everyone)\n"
           "  --gw-desktop-policy FILE  the desktop firewall policy, one set-format group\n"
           "  --gw-office-network N/B   where office-mode addresses come from (default\n"
           "                            10.200.0.0/24)\n"
           "  --gw-new-address-on-rekey 0|1  a rekey hands out the next office-mode address\n"
           "                            instead of keeping the session's (default 0)\n"
           "  --gw-dns ADDRESS          an office-mode DNS server (up to three)\n"
           "  --gw-domain NAME          the office-mode DNS domain (default sim.sentrel.test)\n"
           "  --gw-key-lifetime S       key lifetime in seconds (default 3600)\n"
           "  --gw-natt-port N          UDP encapsulation on port N, where the gateway answers\n"
           "                            ESP in UDP (default 4500; 0: none)\n"
           "  --gw-tun NAME             route the tunnels' inner packets into a TUN device of\n"
           "                            this name, with the office network routed back into it\n"
           "                            (needs CAP_NET_ADMIN); without it an echo responder\n"
           "                            answers ICMP echo and UDP for the range policy's addresses\n"
           "  --gw-encalg NAME, --gw-authalg NAME   algorithm names (AES-256, SHA1; also\n"
           "                            AES-128, AES-GCM-128, AES-GCM-256, SHA256)\n"
           "  --gw-enc-key-bytes N, --gw-auth-key-bytes N   key lengths (default: what the\n"
           "                            algorithms take)\n"
           "  --gw-session-id-length N  length of the session ids (default 32)\n"
           "  --gw-regkey USER=KEY      a one-time registration key that enrolls USER (repeatable)\n"
           "  --gw-issuer-cert FILE, --gw-issuer-key FILE   the CA that signs enrolled and\n"
           "                            renewed certificates (PEM; default the state directory's\n"
           "                            ca.crt and ca.key)\n"
           "  --gw-cert-days N          validity of issued certificates in days (default 365)\n"
           "  --proxy-port N            also run an HTTP CONNECT proxy in front of the simulator\n"
           "                            on this port (0: any free port); it relays only to the\n"
           "                            simulator itself\n";
}

} // namespace sentrel::pdpsim
