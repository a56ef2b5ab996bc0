// What the simulator noted about one request it received, and its JSON-lines
// form for the --record file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sentrel::pdpsim {

struct PasswordCheck {
    bool decrypted = false;    // RSA decryption succeeded
    bool tokenMatched = false; // the plaintext began with the login token last issued
    bool matched = false;      // user known and password right
    size_t hexLength = 0;      // characters of the :password value
};

struct RequestRecord {
    std::string time; // UTC, ISO 8601 with milliseconds
    std::string peer; // address:port of the client
    std::string type; // :type, empty when the body did not parse
    std::string id;   // :id as sent
    std::string sessionId;
    bool knownSession = false;
    // The body exactly as received, except that the encrypted password (and on
    // the gateway side the scrambled password and challenge answer) is replaced by
    // "<redacted>".
    std::string body;
    std::optional<PasswordCheck> password;
    std::optional<int> returnCode;   // the :ReturnCode answered, when there was one
    std::optional<std::string> user; // gateway side: the user the request spoke for
    std::vector<std::string> faults;

    std::string toJson() const;
};

std::string jsonEscape(const std::string &text);
// Now, in the form of RequestRecord::time.
std::string recordTime();

} // namespace sentrel::pdpsim
