/*
 * Prints questions on standard error and reads each answer one byte at a time from standard input,
 * up to a newline, the end of input or a stop request. askLine and askSecret both use readLine,
 * which hands each byte to a sink that may refuse it; an answer that is too long is read to its
 * end and then asked again. askSecret shows its prompt and reads inside an EchoOff. EchoOff turns
 * echo off and gives the saved mode to StopSignals, so a forced exit can restore it. askYesNo asks
 * through askLine.
 */
#include "TerminalPrompt.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "StopSignals.h"

namespace tunnelcli {

namespace {

void say(const std::string &text) {
    fputs(text.c_str(), stderr);
    fflush(stderr);
}

// One line from standard input into sink, without its line end. A line longer
// than the sink takes is read to its end and reported as too long.
template <typename Sink> TerminalPrompt::Answer readLine(Sink &&sink, bool *tooLong) {
    *tooLong = false;
    for (;;) {
        if (StopSignals::requested()) return TerminalPrompt::Answer::Interrupted;
        char c;
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        // A signal interrupts the blocking read with EINTR, and looping back to the check above is
        // how a stop request ends a waiting question.
        if (got < 0 && errno == EINTR) continue;
        // A return of 0 is the end of input; any other read error also counts as Closed.
        if (got <= 0) return TerminalPrompt::Answer::Closed;
        if (c == '\n') return TerminalPrompt::Answer::Given;
        // Once the sink refuses one byte, the rest of the line is still read up to its newline but
        // dropped, so none of it is left over as the next answer.
        if (!*tooLong && !sink(c)) *tooLong = true;
        c = 0;
    }
}

// Echo off for the life of the object; the stop signal handler knows the mode
// to put back should it end the program meanwhile.
class EchoOff {
public:
    EchoOff() {
        // If the mode cannot be read, nothing is changed and active_ stays false, so the
        // destructor does nothing.
        if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        struct termios quiet = saved_;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // ECHONL still echoes the newline, so the cursor moves on after the hidden answer.
        quiet.c_lflag |= ECHONL;
        // The mode is registered before echo goes off, so a forced exit at any point after the
        // switch can put it back.
        StopSignals::rememberTerminal(&saved_);
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
        if (!active_) StopSignals::forgetTerminal();
    }
    ~EchoOff() {
        if (!active_) return;
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
        StopSignals::forgetTerminal();
    }
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;

private:
    struct termios saved_ {};
    bool active_ = false;
};

} // namespace

bool TerminalPrompt::available() {
    return isatty(STDIN_FILENO) == 1;
}

TerminalPrompt::Answer TerminalPrompt::askLine(const std::string &prompt, std::string *line) {
    if (!available()) return Answer::NoTerminal;
    for (;;) {
        say(prompt);
        line->clear();
        bool tooLong = false;
        const Answer answer = readLine(
            [line](char c) {
                // Caps the line at 1024 bytes: the 1025th byte is refused, and the answer is
                // reported as too long and asked again.
                if (line->size() >= 1024) return false;
                *line += c;
                return true;
            },
            &tooLong);
        if (answer != Answer::Given) {
            // Ends the prompt's line, so the caller's message does not continue on it.
            say("\n");
            return answer;
        }
        if (!tooLong) return answer;
        say("That is too long; please try again.\n");
    }
}

TerminalPrompt::Answer TerminalPrompt::askSecret(const std::string &prompt, SecretBuffer *secret) {
    if (!available()) return Answer::NoTerminal;
    for (;;) {
        secret->wipe();
        bool tooLong = false;
        Answer answer;
        {
            // Echo goes off before the prompt shows, so that nothing typed in
            // answer to it is ever echoed; typed-ahead input is kept.
            EchoOff quiet;
            say(prompt);
            answer = readLine([secret](char c) { return secret->append(c); }, &tooLong);
        }
        if (answer != Answer::Given) {
            secret->wipe();
            say("\n");
            return answer;
        }
        if (!tooLong) return answer;
        secret->wipe();
        say("That is too long; please try again.\n");
    }
}

TerminalPrompt::Answer TerminalPrompt::askYesNo(const std::string &question, bool *yes) {
    std::string prompt = question;
    for (;;) {
        std::string line;
        const Answer answer = askLine(prompt, &line);
        if (answer != Answer::Given) return answer;
        std::transform(line.begin(), line.end(), line.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        // Strips blanks at both ends. For example, " Yes\r" becomes "yes". A line of only blanks
        // becomes empty, because erasing from npos + 1, which is 0, clears it.
        line.erase(0, line.find_first_not_of(" \t\r"));
        line.erase(line.find_last_not_of(" \t\r") + 1);
        if (line == "y" || line == "yes" || line == "n" || line == "no") {
            *yes = line[0] == 'y';
            return answer;
        }
        prompt = "Please type yes or no: ";
    }
}

const char *TerminalPrompt::reason(Answer answer) {
    switch (answer) {
    case Answer::NoTerminal:
        return "standard input is not a terminal";
    case Answer::Closed:
        return "the input was closed";
    case Answer::Interrupted:
        return "interrupted";
    case Answer::Given:
        break;
    }
    // Given has no reason, so it gets an empty text.
    return "";
}

} // namespace tunnelcli
