/*
 * Turns a RequestRecord into one JSON object on a single line, using its own string escaping, and
 * provides the UTC timestamp that records carry.
 */
#include "pdp-sim/RequestRecord.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace sentrel::pdpsim {

std::string recordTime() {
    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    // time_t holds whole seconds only, so the milliseconds are taken from the same time point
    // modulo 1000.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[48];
    // Adds a ".mmmZ" tail to the seconds-resolution strftime text, with the milliseconds
    // zero-padded to three digits.
    std::snprintf(out, sizeof out, "%s.%03lldZ", buf, static_cast<long long>(ms));
    return out;
}

std::string jsonEscape(const std::string &text) {
    std::string out = "\"";
    for (unsigned char ch : text) {
        switch (ch) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            // Bytes outside printable ASCII are written as \u00XX so the line stays
            // valid JSON whatever a client sent.
            if (ch < 0x20 || ch >= 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", ch);
                out += buf;
            } else {
                out += static_cast<char>(ch);
            }
        }
    }
    return out + "\"";
}

std::string RequestRecord::toJson() const {
    std::string out = "{\"time\":" + jsonEscape(time) + ",\"peer\":" + jsonEscape(peer) +
                      ",\"type\":" + jsonEscape(type) + ",\"id\":" + jsonEscape(id) +
                      ",\"session_id\":" + jsonEscape(sessionId) +
                      ",\"known_session\":" + (knownSession ? "true" : "false");
    // The password, return_code and user keys appear only when set; faults is always written, as
    // [] when empty, and body always comes last.
    if (password) {
        out += ",\"password\":{\"decrypted\":" + std::string(password->decrypted ? "true" : "false") +
               ",\"token_matched\":" + (password->tokenMatched ? "true" : "false") +
               ",\"matched\":" + (password->matched ? "true" : "false") +
               ",\"hex_length\":" + std::to_string(password->hexLength) + "}";
    }
    if (returnCode) out += ",\"return_code\":" + std::to_string(*returnCode);
    if (user) out += ",\"user\":" + jsonEscape(*user);
    out += ",\"faults\":[";
    for (size_t i = 0; i < faults.size(); ++i)
        out += (i ? "," : "") + jsonEscape(faults[i]);
    out += "],\"body\":" + jsonEscape(body) + "}";
    return out;
}

} // namespace sentrel::pdpsim
