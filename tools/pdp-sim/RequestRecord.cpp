#include "pdp-sim/RequestRecord.h"

#include <cstdio>

namespace sentrel::pdpsim {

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
    if (password) {
        out += ",\"password\":{\"decrypted\":" + std::string(password->decrypted ? "true" : "false") +
               ",\"token_matched\":" + (password->tokenMatched ? "true" : "false") +
               ",\"matched\":" + (password->matched ? "true" : "false") +
               ",\"hex_length\":" + std::to_string(password->hexLength) + "}";
    }
    if (returnCode) out += ",\"return_code\":" + std::to_string(*returnCode);
    out += ",\"faults\":[";
    for (size_t i = 0; i < faults.size(); ++i)
        out += (i ? "," : "") + jsonEscape(faults[i]);
    out += "],\"body\":" + jsonEscape(body) + "}";
    return out;
}

} // namespace sentrel::pdpsim
