/*
 * Reads and writes the text form of a desktop firewall policy. The text is a header line "policy
 * id=ID control-port=PORT" followed by one "rule" line per rule, each with eight fields separated
 * by single blanks. The id and rule names are percent-encoded so that no blank splits them.
 * writePolicy builds this text using the same name tables and range formats that the parser reads.
 * parsePolicy checks every line into a local policy and only then hands it over, so a bad line
 * leaves *out untouched. framePolicy and parsePolicyHeader add and read the 11-byte hex length
 * header that frames each text.
 */
#include "tunnel/policy/DesktopPolicy.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace sentrel::tunnel {
namespace {

// Each table is indexed by its enum's value: word() turns a name into its index and writePolicy
// turns the index back, so the order must follow the enums.
const char *const kDirections[] = {"in", "out"};
const char *const kActions[] = {"block", "encrypt", "accept"};
const char *const kTracks[] = {"none", "log", "alert"};

std::string dottedAddress(uint32_t a) {
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return text;
}

// Bytes outside the printable ASCII range, the blank and '%' as %XX.
std::string percentEncoded(std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // So "a b%" becomes "a%20b%25": the blank and '%' are encoded, and percentDecoded reverses
        // this.
        if (c > 0x20 && c < 0x7f && c != '%') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string setText(const AddressSet &set) {
    // A negated set starts with '!', followed by its ranges joined by commas, as addressSet reads
    // them.
    std::string out = set.negated ? "!" : "";
    for (size_t i = 0; i < set.ranges.size(); ++i)
        out += (i ? "," : "") + addressRangeText(set.ranges[i]);
    return out;
}

std::string serviceText(const PolicyService &s) {
    switch (s.kind) {
    case PolicyService::Kind::Any:
        return "any";
    case PolicyService::Kind::Tcp:
    case PolicyService::Kind::Udp: {
        std::string out =
            (s.kind == PolicyService::Kind::Tcp ? "tcp/" : "udp/") + portRangeText(s.portFirst, s.portLast);
        // A source port range is written only when srcFirst is above 0.
        if (s.srcFirst > 0) out += "/" + portRangeText(s.srcFirst, s.srcLast);
        return out;
    }
    case PolicyService::Kind::Icmp:
        // An ICMP type, then its code only when srcFirst is not negative; the parser sets srcFirst
        // to -1 when no code was given.
        return "icmp/" + std::to_string(s.portFirst) +
               (s.srcFirst >= 0 ? "/" + std::to_string(s.srcFirst) : "");
    case PolicyService::Kind::Protocol:
        return "ip/" + std::to_string(s.portFirst);
    }
    return {};
}

// ---- reading ----

bool fail(std::string *error, const std::string &why) {
    *error = why;
    return false;
}

bool number(std::string_view text, long min, long max, int *out) {
    long value = 0;
    // The sign tests matter because from_chars accepts a leading '-'. Ten characters bound the
    // text, and leading zeros such as "08" still pass here.
    if (text.empty() || text.size() > 10 || text[0] == '+' || text[0] == '-') return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) return false;
    *out = static_cast<int>(value);
    return true;
}

// Declared ahead so that address can use it.
std::vector<std::string_view> split(std::string_view text, char separator);

// Dotted IPv4, four decimal numbers without leading zeros.
bool address(std::string_view text, uint32_t *out) {
    const std::vector<std::string_view> parts = split(text, '.');
    if (parts.size() != 4) return false;
    uint32_t value = 0;
    for (std::string_view part : parts) {
        int octet = 0;
        if ((part.size() > 1 && part[0] == '0') || !number(part, 0, 255, &octet)) return false;
        value = value << 8 | static_cast<uint32_t>(octet);
    }
    *out = value;
    return true;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    // Empty text gives no parts; otherwise n separators give n+1 parts with empty ones kept, so
    // "a,,b" is "a", "", "b".
    if (text.empty()) return parts;
    for (;;) {
        const size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

bool range(std::string_view text, int min, int max, int *first, int *last) {
    const size_t dash = text.find('-');
    if (!number(text.substr(0, dash), min, max, first)) return false;
    // A single number is a range of one: "80" gives 80 to 80, while "2000-1000" is refused.
    if (dash == std::string_view::npos) return *last = *first, true;
    return number(text.substr(dash + 1), min, max, last) && *first <= *last;
}

// Sorted, and what overlaps or touches merged, as the builder wants it.
void normalise(std::vector<AddressRange> *ranges) {
    std::sort(ranges->begin(), ranges->end(),
              [](const AddressRange &a, const AddressRange &b) { return a.first < b.first; });
    std::vector<AddressRange> merged;
    for (const AddressRange &r : *ranges) {
        if (!merged.empty() && (merged.back().last == 0xFFFFFFFFu || r.first <= merged.back().last + 1)) {
            merged.back().last = std::max(merged.back().last, r.last);
            continue;
        }
        merged.push_back(r);
    }
    *ranges = std::move(merged);
}

bool addressSet(std::string_view text, AddressSet *out, std::string *error) {
    // An empty text, or just "!", yields a set with no ranges, since split returns nothing.
    out->negated = !text.empty() && text[0] == '!';
    if (out->negated) text.remove_prefix(1);
    for (std::string_view part : split(text, ',')) {
        const size_t dash = part.find('-');
        AddressRange r;
        if (!address(part.substr(0, dash), &r.first) ||
            (dash != std::string_view::npos && !address(part.substr(dash + 1), &r.last)))
            return fail(error, "bad address range '" + std::string(part) + "'");
        if (dash == std::string_view::npos) r.last = r.first;
        if (r.first > r.last) return fail(error, "address range '" + std::string(part) + "' runs backwards");
        out->ranges.push_back(r);
    }
    normalise(&out->ranges);
    return true;
}

bool service(std::string_view text, PolicyService *out) {
    if (text == "any") return out->kind = PolicyService::Kind::Any, true;
    const std::vector<std::string_view> parts = split(text, '/');
    if (parts.size() < 2 || parts.size() > 3) return false;
    const std::string_view kind = parts[0];
    if (kind == "tcp" || kind == "udp") {
        out->kind = kind == "tcp" ? PolicyService::Kind::Tcp : PolicyService::Kind::Udp;
        // A destination port range, then an optional source range, both within 1 to 65535:
        // "tcp/443", "udp/1000-2000/53".
        return range(parts[1], 1, 65535, &out->portFirst, &out->portLast) &&
               (parts.size() == 2 || range(parts[2], 1, 65535, &out->srcFirst, &out->srcLast));
    }
    if (kind == "icmp") {
        out->kind = PolicyService::Kind::Icmp;
        // -1 marks an ICMP service without a code, which serviceText leaves out when writing.
        out->srcFirst = -1;
        const bool ok = number(parts[1], 0, 255, &out->portFirst) &&
                        (parts.size() == 2 || number(parts[2], 0, 255, &out->srcFirst));
        out->portLast = out->portFirst;
        out->srcLast = out->srcFirst;
        return ok;
    }
    // "ip/PROTO" takes exactly one number, from 1 to 255.
    if (kind == "ip" && parts.size() == 2) {
        out->kind = PolicyService::Kind::Protocol;
        const bool ok = number(parts[1], 1, 255, &out->portFirst);
        out->portLast = out->portFirst;
        return ok;
    }
    return false;
}

bool percentDecoded(std::string_view text, std::string *out) {
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Raw bytes must be printable and not blank, the bytes percentEncoded leaves as they are.
        if (c <= 0x20 || c >= 0x7f) return false;
        if (c != '%') {
            *out += static_cast<char>(c);
            continue;
        }
        int value = 0;
        // A '%' needs two more characters: "a%4" fails, and "a%20b" decodes to "a b".
        if (i + 2 >= text.size()) return false;
        const char *hex = text.data() + i + 1;
        const auto [end, ec] = std::from_chars(hex, hex + 2, value, 16);
        if (ec != std::errc() || end != hex + 2) return false;
        *out += static_cast<char>(value);
        i += 2;
    }
    return true;
}

template <typename E, size_t N> bool word(std::string_view text, const char *const (&names)[N], E *out) {
    for (size_t i = 0; i < N; ++i)
        if (text == names[i]) return *out = static_cast<E>(i), true;
    return false;
}

// "name=value" with that name, the value in *value.
bool field(std::string_view text, std::string_view name, std::string_view *value) {
    // The name must be followed by '='; "name=" is accepted with an empty value.
    if (text.size() <= name.size() || text.substr(0, name.size()) != name || text[name.size()] != '=')
        return false;
    *value = text.substr(name.size() + 1);
    return true;
}

bool parseRule(std::string_view line, PolicyRule *rule, std::string *error) {
    // Fields are split on single blanks, so a doubled blank yields an empty field and the count or
    // a field test fails.
    const std::vector<std::string_view> f = split(line, ' ');
    std::string_view local, peer, services, name;
    if (f.size() != 8 || f[0] != "rule" || !field(f[4], "local", &local) || !field(f[5], "peer", &peer) ||
        !field(f[6], "services", &services) || !field(f[7], "name", &name))
        return fail(error, "expected 'rule DIRECTION ACTION TRACK local= peer= services= name='");
    if (!word(f[1], kDirections, &rule->direction))
        return fail(error, "bad direction '" + std::string(f[1]) + "'");
    if (!word(f[2], kActions, &rule->action)) return fail(error, "bad action '" + std::string(f[2]) + "'");
    if (!word(f[3], kTracks, &rule->track)) return fail(error, "bad tracking '" + std::string(f[3]) + "'");
    if (!addressSet(local, &rule->local, error) || !addressSet(peer, &rule->peer, error)) return false;
    // A leading '!' negates the whole services list; an empty list after "services=" gives no
    // services.
    rule->servicesNegated = !services.empty() && services[0] == '!';
    if (rule->servicesNegated) services.remove_prefix(1);
    for (std::string_view part : split(services, ',')) {
        PolicyService s;
        if (!service(part, &s)) return fail(error, "bad service '" + std::string(part) + "'");
        rule->services.push_back(s);
    }
    if (!percentDecoded(name, &rule->name)) return fail(error, "bad rule name");
    return true;
}

bool parseHeaderLine(std::string_view line, DesktopPolicy *policy, std::string *error) {
    const std::vector<std::string_view> f = split(line, ' ');
    std::string_view id, port;
    int value = 0;
    // The id is percent-decoded, and the control port may be anything from 0 to 65535.
    if (f.size() != 3 || f[0] != "policy" || !field(f[1], "id", &id) || !field(f[2], "control-port", &port) ||
        !percentDecoded(id, &policy->id) || !number(port, 0, 65535, &value))
        return fail(error, "expected 'policy id=ID control-port=PORT'");
    policy->controlPort = static_cast<uint16_t>(value);
    return true;
}

} // namespace

std::string addressRangeText(const AddressRange &r) {
    return r.first == r.last ? dottedAddress(r.first) : dottedAddress(r.first) + "-" + dottedAddress(r.last);
}

std::string portRangeText(int first, int last) {
    return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

std::string writePolicy(const DesktopPolicy &policy) {
    // An empty id is written as "-".
    std::string out = "policy id=" + percentEncoded(policy.id.empty() ? "-" : policy.id) +
                      " control-port=" + std::to_string(policy.controlPort) + "\n";
    for (const PolicyRule &r : policy.rules) {
        out += "rule ";
        out += kDirections[static_cast<int>(r.direction)];
        out += ' ';
        out += kActions[static_cast<int>(r.action)];
        out += ' ';
        out += kTracks[static_cast<int>(r.track)];
        out += " local=" + setText(r.local) + " peer=" + setText(r.peer) + " services=";
        if (r.servicesNegated) out += '!';
        for (size_t i = 0; i < r.services.size(); ++i)
            out += (i ? "," : "") + serviceText(r.services[i]);
        out += " name=" + percentEncoded(r.name) + "\n";
    }
    return out;
}

bool parsePolicy(std::string_view text, DesktopPolicy *out, std::string *error) {
    if (text.empty() || text.back() != '\n') return fail(error, "the text does not end with a line feed");
    text.remove_suffix(1);
    DesktopPolicy policy;
    size_t number = 0;
    for (std::string_view line : split(text, '\n')) {
        ++number;
        std::string why;
        const bool ok = number == 1 ? parseHeaderLine(line, &policy, &why)
                                    : parseRule(line, &policy.rules.emplace_back(), &why);
        if (!ok) return fail(error, "line " + std::to_string(number) + ": " + why);
        // Checked after each line, so a policy fails at the first rule beyond kMaxPolicyRules.
        if (policy.rules.size() > kMaxPolicyRules)
            return fail(error, "more than " + std::to_string(kMaxPolicyRules) + " rules");
    }
    *out = std::move(policy);
    return true;
}

std::string framePolicy(const std::string &text) {
    char header[12];
    // The 12 bytes hold "0x", eight hex digits, the line feed and the NUL; a 300-byte text gives
    // "0x0000012c\n".
    snprintf(header, sizeof header, "0x%08x\n", static_cast<unsigned>(text.size()));
    return header + text;
}

bool parsePolicyHeader(std::string_view header, size_t *length, std::string *error) {
    unsigned long value = 0;
    if (header.size() != 11 || header.substr(0, 2) != "0x" || header.back() != '\n')
        return fail(error, "malformed policy length header");
    // from_chars reads the eight digits after "0x" in base 16 and must stop exactly before the
    // line feed.
    const auto [end, ec] = std::from_chars(header.data() + 2, header.data() + 10, value, 16);
    if (ec != std::errc() || end != header.data() + 10) return fail(error, "malformed policy length header");
    // Zero, and any length above kMaxPolicyLength, is refused.
    if (value == 0 || value > kMaxPolicyLength)
        return fail(error, "policy length " + std::to_string(value) + " out of range");
    *length = value;
    return true;
}

} // namespace sentrel::tunnel
