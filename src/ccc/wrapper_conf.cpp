// The tunnel configuration text the helper process reads: one "name=value" line
// per parameter, the office-mode network and the split-tunnel routes last.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "internal.h"
#include "tunnel_internal.h"
#include "wrapper_internal.h"

namespace {

const char *const kLogname = "tunnel_conf";

// Appends to a fixed buffer; a piece that does not fit leaves the buffer as it was.
class Text {
public:
    Text(char *buf, size_t size) : buf_(buf), size_(size) {
        if (size_) buf_[0] = '\0';
    }
    size_t length() const { return length_; }
    void truncate(size_t length) {
        length_ = length;
        buf_[length_] = '\0';
    }

    // Room is kept for the line feed that ends the line being written.
    bool append(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (length_ + 1 >= size_) return tooSmall();
        va_list args;
        va_start(args, fmt);
        const int n = vsnprintf(buf_ + length_, size_ - length_ - 1, fmt, args);
        va_end(args);
        if (n < 0 || static_cast<size_t>(n) >= size_ - length_ - 1) {
            buf_[length_] = '\0';
            return tooSmall();
        }
        length_ += static_cast<size_t>(n);
        return true;
    }
    // Ends a line; append() always leaves room for it.
    void endLine() {
        buf_[length_++] = '\n';
        buf_[length_] = '\0';
    }
    bool line(const char *name, const char *fmt, ...) __attribute__((format(printf, 3, 4))) {
        char value[64];
        va_list args;
        va_start(args, fmt);
        vsnprintf(value, sizeof value, fmt, args);
        va_end(args);
        if (!append("%s%s", name, value)) return false;
        endLine();
        return true;
    }
    bool key(const char *name, const unsigned char *bytes, int32_t length) {
        if (!append("%s", name)) return false;
        for (int32_t i = 0; i < length; ++i)
            if (!append("%02x", bytes[i])) return false;
        endLine();
        return true;
    }

private:
    bool tooSmall() {
        g_loggingFunctionln(kLogname, __LINE__, "%s: conf buf is too small", kLogname);
        return false;
    }
    char *buf_;
    size_t size_;
    size_t length_ = 0;
};

// Texts from the gateway end up on a line of their own: a line feed in one
// would let the gateway add lines (routes, say) to what the helper applies.
bool plainText(const char *name, const char *value) {
    for (const char *c = value; c && *c; ++c) {
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) {
            g_loggingFunctionln(kLogname, __LINE__, "%s: control character in %s", kLogname, name);
            return false;
        }
    }
    return true;
}

struct Dotted {
    char text[16];
    explicit Dotted(uint32_t a) {
        snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255u, (a >> 8) & 255u, a & 255u);
    }
};

// The same addresses in the fewest blocks: overlapping and adjacent subnets
// joined, each run covered as the range policy's ranges are.
std::vector<ccc_subnet> merged(const std::vector<ccc_subnet> &subnets) {
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (const ccc_subnet &n : subnets)
        runs.emplace_back(n.address & n.mask, (n.address & n.mask) | ~n.mask);
    std::sort(runs.begin(), runs.end());
    std::vector<std::pair<uint32_t, uint32_t>> joined;
    for (const auto &r : runs) {
        if (!joined.empty() && uint64_t(r.first) <= uint64_t(joined.back().second) + 1)
            joined.back().second = std::max(joined.back().second, r.second);
        else
            joined.push_back(r);
    }
    std::vector<ccc_subnet> out;
    for (const auto &[first, last] : joined) {
        const size_t at = out.size();
        out.resize(at + add_subnets(first, last, NULL, 0));
        add_subnets(first, last, out.data(), at);
    }
    return out;
}

bool writeRoutes(Text &text, const std::vector<ccc_subnet> &subnets) {
    if (!text.append("routes=")) return false;
    const char *separator = "";
    for (const ccc_subnet &n : subnets) {
        const bool fits = n.mask == 0xFFFFFFFFu ? text.append("%s-host %s", separator, Dotted(n.address).text)
                                                : text.append("%s-net %s netmask %s", separator,
                                                              Dotted(n.address).text, Dotted(n.mask).text);
        if (!fits) return false;
        separator = ":";
    }
    text.endLine();
    return true;
}

// Every route or none: a tunnel up with part of its policy would send the rest
// through the LAN. When they do not fit as the gateway gave them, adjacent ones
// are merged (the same addresses in fewer routes); when that is not enough the
// text fails and *routes says how many there were.
bool routeLine(Text &text, ccc_session *s, ccchl_routes_fit *routes) {
    std::vector<ccc_subnet> subnets;
    uint32_t address = 0;
    uint32_t mask = 0;
    for (int next = ccc_subnet_first(s, &address, &mask); next;
         next = ccc_subnet_next(s, next, &address, &mask))
        subnets.push_back({address, mask});
    routes->given = subnets.size();
    routes->merged = subnets.size();
    const size_t mark = text.length();
    if (writeRoutes(text, subnets)) return true;
    text.truncate(mark);
    subnets = merged(subnets);
    routes->merged = subnets.size();
    if (writeRoutes(text, subnets)) return true;
    text.truncate(mark);
    routes->too_many = 1;
    g_loggingFunctionln(kLogname, __LINE__, "%s: %zu routes (%zu merged) do not fit", kLogname, routes->given,
                        routes->merged);
    return false;
}

bool saLines(Text &text, ccc_session *s) {
    int32_t udpport = 0, authLen = 0, encLen = 0;
    char *authalg = nullptr, *encalg = nullptr;
    uint32_t encSpi = 0, decSpi = 0;
    unsigned char *encAuth = nullptr, *encEnc = nullptr, *decAuth = nullptr, *decEnc = nullptr;
    ccc_sa_params(s, &udpport, &authalg, &authLen, &encalg, &encLen, &encSpi, &encAuth, &encEnc, &decSpi,
                  &decAuth, &decEnc);
    if (!plainText("auth-alg", authalg) || !plainText("crypt-alg", encalg)) return false;
    // Keys that do not fit whole give no text at all: a cut key is a wrong key.
    return text.line("lifetime=", "0x%08x", ccc_expiration(s)) && text.line("peer=", "0x%08x", ccc_peer(s)) &&
           text.line("local-addr=", "0x%08x", ccc_local(s)) && text.line("udpport=", "%d", udpport) &&
           text.line("auth-alg=", "%s", authalg) && text.line("crypt-alg=", "%s", encalg) &&
           text.line("enc-spi=", "0x%08x", encSpi) && text.key("enc-authkey=", encAuth, authLen) &&
           text.key("enc-enckey=", encEnc, encLen) && text.line("dec-spi=", "0x%08x", decSpi) &&
           text.key("dec-authkey=", decAuth, authLen) && text.key("dec-enckey=", decEnc, encLen);
}

} // namespace

extern "C" {

int ccchl_tunnel_conf(ccc_session *s, char *buf, size_t size) {
    ccchl_routes_fit routes{};
    return ccchl_tunnel_conf_routes(s, buf, size, &routes);
}

int ccchl_tunnel_conf_routes(ccc_session *s, char *buf, size_t size, ccchl_routes_fit *routes) {
    if (!s || !buf || size == 0) return -1;
    Text text(buf, size);
    if (!saLines(text, s)) return -1;
    uint32_t omAddr = 0, omMask = 0, dns0 = 0, dns1 = 0, dns2 = 0;
    char *domain = nullptr;
    // The network part goes along only in a cycle that changed it; otherwise the
    // helper keeps what it applied before and takes only the new keys.
    const bool netConf = ccc_net_params(s, &omAddr, &omMask, &domain, &dns0, &dns1, &dns2) != 0;
    if (!text.line("net-conf=", "%s", netConf ? "true" : "false")) return -1;
    if (netConf) {
        if (!plainText("dns-search", domain)) return -1;
        if (!text.line("om-addr=", "%s", Dotted(omAddr).text) ||
            !text.line("om-addr-mask=", "%s", Dotted(omMask).text) || !text.append("dns-search=%s", domain))
            return -1;
        text.endLine();
        if (!text.line("dns-primary=", "%s", Dotted(dns0).text) ||
            !text.line("dns-secondary=", "%s", Dotted(dns1).text) ||
            !text.line("dns-optional=", "%s", Dotted(dns2).text))
            return -1;
        if (!routeLine(text, s, routes)) return -1;
    }
    return static_cast<int>(text.length());
}

} // extern "C"
