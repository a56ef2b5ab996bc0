// Questions on the terminal: a line with echo, a secret without echo, yes or
// no. Questions are asked only when standard input is a terminal, so a script
// with closed or redirected input fails clearly instead of hanging or taking
// a secret from a pipe by accident. Prompts go to standard error.
#pragma once

#include <string>

#include "SecretBuffer.h"

namespace tunnelcli {

class TerminalPrompt {
public:
    enum class Answer { Given, NoTerminal, Closed, Interrupted };

    static bool available();
    static Answer askLine(const std::string &prompt, std::string *line);
    static Answer askSecret(const std::string &prompt, SecretBuffer *secret);
    // Accepts y, yes, n and no in any case; asks again on anything else.
    static Answer askYesNo(const std::string &question, bool *yes);

    // Why an answer other than Given left the question open, for a message.
    static const char *reason(Answer answer);
};

} // namespace tunnelcli
