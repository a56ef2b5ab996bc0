/*
 * Parses the helper's configuration: parseHeader checks the hexadecimal length prefix, and
 * parseConfig checks a text of name=value lines and fills a TunnelConfig. parseConfig first splits
 * the lines, refusing control characters, lines without '=' and repeated names, then hands each
 * value to take in file order, and only afterwards checks what depends on the whole text: required
 * names, network names allowed only with net-conf=true, om-addr with its mask, and matching key
 * lengths. KeyText wipes its hex digits with OPENSSL_cleanse on assignment and destruction.
 */
#include "tunnel/helper/TunnelConfig.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <set>

namespace sentrel::tunnel {
namespace {

constexpr size_t kMaxKeyHex = 1024; // 512-byte keys
constexpr size_t kMaxAlgName = 31;
constexpr size_t kMaxDomain = 253;

// Every name here must appear; the names in kNetwork are allowed only with net-conf=true.
const char *const kRequired[] = {"lifetime",    "peer",       "local-addr",  "udpport",    "auth-alg",
                                 "crypt-alg",   "enc-spi",    "enc-authkey", "enc-enckey", "dec-spi",
                                 "dec-authkey", "dec-enckey", "net-conf"};
const char *const kNetwork[] = {"om-addr",       "om-addr-mask", "dns-search", "dns-primary",
                                "dns-secondary", "dns-optional", "routes"};

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "0x" and one to eight hexadecimal digits.
bool hexNumber(std::string_view text, uint32_t *out) {
    // At most eight digits, so the value always fits 32 bits; an upper-case '0X' prefix is
    // refused.
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || text[1] != 'x') return false;
    uint32_t value = 0;
    for (char c : text.substr(2)) {
        if (!isHex(c)) return false;
        // (c | 0x20) lowers an upper-case letter, so 'B' and 'b' both give 11.
        value = value << 4 | static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    *out = value;
    return true;
}

bool port(std::string_view text, uint16_t *out) {
    unsigned value = 0;
    // Leading zeros are refused, so '080' fails while '0' passes; from_chars must consume the
    // whole text.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
    *out = static_cast<uint16_t>(value);
    return true;
}

bool address(std::string_view text, uint32_t *out) {
    if (text.size() > 15) return false;
    const std::string copy(text);
    in_addr a{};
    if (inet_pton(AF_INET, copy.c_str(), &a) != 1) return false;
    *out = ntohl(a.s_addr);
    return true;
}

bool contiguous(uint32_t mask) {
    // A contiguous mask inverts to ones only at the bottom, and adding 1 clears them all:
    // 0xFFFFFF00 gives 0xFF & 0x100 = 0, while 0xFF00FF00 gives 0x00FF00FF & 0x00FF0100, which is
    // not 0. A zero mask passes as /0.
    return (~mask & (~mask + 1)) == 0;
}

// An address a host can own or send to: not 0.0.0.0/8, loopback, multicast or
// the broadcast address.
bool unicast(uint32_t a) {
    return (a >> 24) != 0 && (a >> 24) != 127 && a < 0xE0000000u;
}

bool algName(std::string_view text) {
    if (text.size() > kMaxAlgName) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == '.' || c == '+';
    });
}

bool keyText(std::string_view text) {
    // An even count so the digits pair into bytes.
    return text.size() % 2 == 0 && text.size() <= kMaxKeyHex && std::all_of(text.begin(), text.end(), isHex);
}

bool domainName(std::string_view name) {
    // One trailing dot is dropped, so 'a.b.' passes; labels must be 1 to 63 characters, so '.a',
    // 'a..b' and a lone dot all fail.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > kMaxDomain) return false;
    size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok || ++label > 63) return false;
    }
    return label > 0;
}

// Domains separated by blanks or commas; empty is none.
bool domains(std::string_view text, std::vector<std::string> *out) {
    size_t start = 0;
    // The <= lets the last piece, after the final separator, be read; repeated separators give
    // empty pieces, which are skipped, and a name already listed is not added again.
    while (start <= text.size()) {
        size_t end = text.find_first_of(" ,", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view one = text.substr(start, end - start);
        if (!one.empty()) {
            if (!domainName(one)) return false;
            if (std::find(out->begin(), out->end(), one) == out->end()) out->emplace_back(one);
        }
        start = end + 1;
    }
    return true;
}

bool routeEntry(std::string_view entry, Route *out, std::string *why) {
    uint32_t a = 0, m = 0xFFFFFFFFu;
    if (entry.rfind("-host ", 0) == 0) {
        if (!address(entry.substr(6), &a)) return *why = "bad host address", false;
    } else if (entry.rfind("-net ", 0) == 0) {
        const std::string_view rest = entry.substr(5);
        const size_t split = rest.find(" netmask ");
        if (split == std::string_view::npos) return *why = "a network without \" netmask \"", false;
        if (!address(rest.substr(0, split), &a)) return *why = "bad network address", false;
        if (!address(rest.substr(split + 9), &m) || !contiguous(m)) return *why = "bad netmask", false;
        if ((a & ~m) != 0) return *why = "address has bits outside its netmask", false;
    } else {
        return *why = "neither -host nor -net", false;
    }
    *out = Route{a, m};
    return true;
}

bool routes(std::string_view text, std::vector<Route> *out, std::string *why) {
    // Entries are separated by colons; an empty entry, such as a trailing colon leaves, fails as
    // neither -host nor -net, and a route listed twice is kept once.
    if (text.empty()) return true;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(':', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view entry = text.substr(start, end - start);
        Route r;
        if (!routeEntry(entry, &r, why)) {
            *why = "route '" + std::string(entry) + "': " + *why;
            return false;
        }
        if (std::find(out->begin(), out->end(), r) == out->end()) out->push_back(r);
        if (end == text.size()) return true;
        start = end + 1;
    }
}

// The line number is kept for error messages; value is a view into the text given to parseConfig.
struct Line {
    size_t number;
    std::string_view value;
};

// One value into the configuration; false with the reason.
bool take(const std::string &name, std::string_view v, TunnelConfig *c, std::string *why) {
    // need writes the reason with the offending value quoted and passes ok through.
    auto need = [&](bool ok, const char *what) {
        if (!ok) *why = std::string(what) + ": '" + std::string(v) + "'";
        return ok;
    };
    if (name == "lifetime") return need(hexNumber(v, &c->lifetime), "not a 0x number");
    if (name == "peer") return need(hexNumber(v, &c->peer), "not a 0x number");
    if (name == "local-addr") return need(hexNumber(v, &c->localAddress), "not a 0x number");
    if (name == "enc-spi") return need(hexNumber(v, &c->encSpi), "not a 0x number");
    if (name == "dec-spi") return need(hexNumber(v, &c->decSpi), "not a 0x number");
    if (name == "udpport") return need(port(v, &c->udpPort), "not a port number");
    if (name == "auth-alg" || name == "crypt-alg") {
        if (!need(algName(v), "not an algorithm name")) return false;
        (name == "auth-alg" ? c->authAlg : c->cryptAlg) = std::string(v);
        return true;
    }
    if (name == "enc-authkey" || name == "enc-enckey" || name == "dec-authkey" || name == "dec-enckey") {
        if (!keyText(v)) return *why = "not a key (an even number of hex digits, at most 1024)", false;
        KeyText &key = name == "enc-authkey"   ? c->encAuthKey
                       : name == "enc-enckey"  ? c->encEncKey
                       : name == "dec-authkey" ? c->decAuthKey
                                               : c->decEncKey;
        key = KeyText(v);
        return true;
    }
    if (name == "net-conf") {
        if (!need(v == "true" || v == "false", "neither true nor false")) return false;
        c->netConf = v == "true";
        return true;
    }
    NetworkConfig &n = c->network;
    if (name == "om-addr") {
        if (!need(address(v, &n.address), "not an IPv4 address")) return false;
        return need(n.address == 0 || unicast(n.address), "not an address a host can own");
    }
    if (name == "om-addr-mask") return need(address(v, &n.mask) && contiguous(n.mask), "not a netmask");
    if (name == "dns-search") return need(domains(v, &n.searchDomains), "not a list of domain names");
    if (name == "dns-primary" || name == "dns-secondary" || name == "dns-optional") {
        uint32_t a = 0;
        if (!need(address(v, &a), "not an IPv4 address")) return false;
        if (a == 0) return true; // not given
        if (!need(unicast(a), "not a server address")) return false;
        // Servers keep the order of their lines in the file, since take is called in that order.
        n.dnsServers.push_back(a);
        return true;
    }
    if (name == "routes") return routes(v, &n.routes, why);
    *why = "unknown name";
    return false;
}

} // namespace

// Counts the mask's bits, which equals the prefix for the contiguous masks the parsers accept.
int Route::prefixLength() const {
    return __builtin_popcount(mask);
}

std::string Route::text() const {
    return dotted(address) + "/" + std::to_string(prefixLength());
}

KeyText &KeyText::operator=(const KeyText &other) {
    if (this != &other) {
        // The old digits are wiped before they are replaced.
        OPENSSL_cleanse(hex_.data(), hex_.size());
        hex_ = other.hex_;
    }
    return *this;
}

KeyText::~KeyText() {
    OPENSSL_cleanse(hex_.data(), hex_.size());
}

std::string dotted(uint32_t a) {
    char buf[16];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255u, (a >> 8) & 255u, a & 255u);
    return buf;
}

bool parseHeader(std::string_view header, size_t *length, std::string *error) {
    uint32_t value = 0;
    // Every character between '0x' and the final line feed must be a hex digit, and the first ten
    // characters are then read as the value.
    if (header.size() != kHeaderLength || header.back() != '\n' || header[0] != '0' || header[1] != 'x' ||
        !std::all_of(header.begin() + 2, header.end() - 1, isHex) ||
        !hexNumber(header.substr(0, 10), &value)) {
        *error = "malformed length header";
        return false;
    }
    if (value == 0 || value > kMaxConfigLength) {
        *error = "configuration length " + std::to_string(value) + " out of range (1 to " +
                 std::to_string(kMaxConfigLength) + ")";
        return false;
    }
    *length = value;
    return true;
}

bool parseConfig(std::string_view text, TunnelConfig *out, std::string *error) {
    // The final line feed makes every find below succeed, so each line, the last included, ends at
    // a line feed.
    if (text.empty() || text.back() != '\n') {
        *error = "the text does not end with a line feed";
        return false;
    }
    std::map<std::string, Line> lines;
    std::vector<std::string> order;
    size_t number = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        const std::string where = "line " + std::to_string(number);
        // Tabs and carriage returns count as control characters too.
        if (std::any_of(line.begin(), line.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
            *error = where + ": control character";
            return false;
        }
        // The name is everything before the first '=' and the value everything after, so a value
        // may itself hold '='; an empty name is refused later as unknown.
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            *error = where + ": no '=' in '" + std::string(line.substr(0, 64)) + "'";
            return false;
        }
        const std::string name(line.substr(0, eq));
        // A name given twice fails here, before any value is checked.
        if (!lines.emplace(name, Line{number, line.substr(eq + 1)}).second) {
            *error = where + ": '" + name.substr(0, 64) + "' given twice";
            return false;
        }
        order.push_back(name);
    }

    TunnelConfig c;
    std::set<std::string> known(std::begin(kRequired), std::end(kRequired));
    known.insert(std::begin(kNetwork), std::end(kNetwork));
    for (const std::string &name : order) {
        const Line &line = lines.at(name);
        const std::string where = "line " + std::to_string(line.number) + " (" + name + ")";
        // Unknown names are refused before take sees them.
        if (!known.count(name)) {
            *error = "line " + std::to_string(line.number) + ": unknown name '" + name.substr(0, 64) + "'";
            return false;
        }
        std::string why;
        if (!take(name, line.value, &c, &why)) {
            *error = where + ": " + why;
            return false;
        }
    }
    for (const char *name : kRequired) {
        if (!lines.count(name)) {
            *error = std::string("missing line '") + name + "='";
            return false;
        }
    }
    // This runs after all values were taken because net-conf may come after the network lines it
    // governs; their values were already checked by then.
    for (const char *name : kNetwork) {
        if (!c.netConf && lines.count(name)) {
            *error =
                "line " + std::to_string(lines.at(name).number) + " (" + name + "): net-conf is not true";
            return false;
        }
    }
    if (c.netConf && (!lines.count("om-addr") || !lines.count("om-addr-mask"))) {
        *error = "net-conf=true without om-addr and om-addr-mask";
        return false;
    }
    // Compares the lengths KeyText::bytes reports, so the keys of both directions must be of the
    // same size.
    if (c.encAuthKey.bytes() != c.decAuthKey.bytes() || c.encEncKey.bytes() != c.decEncKey.bytes()) {
        *error = "inbound and outbound keys differ in length";
        return false;
    }
    *out = std::move(c);
    return true;
}

} // namespace sentrel::tunnel
