// Reads the terminal line by line on the Qt event loop (never blocking it), and
// switches echo off while a password is typed.
#pragma once

#include <QObject>

#include <functional>

#include <termios.h>

#include <array>
#include <cstddef>

#include "platform/SecretText.h"

class QSocketNotifier;

namespace sentrel {

class TerminalInput : public QObject {
public:
    explicit TerminalInput(int fd, QObject *parent = nullptr);
    // Restores echo if a password prompt was still open.
    ~TerminalInput() override;

    // Echo of typed characters; only acts when the input is a terminal.
    void setEcho(bool on);
    bool atEnd() const { return atEnd_; }

    // One line without its line end. The buffer it came from is wiped.
    std::function<void(const platform::SecretText &line)> onLine;
    // Input closed (Ctrl-D on an empty line, or the pipe ended).
    std::function<void()> onEnd;

private:
    void readAvailable();

    int fd_;
    QSocketNotifier *notifier_ = nullptr;
    // A fixed buffer, so that no reallocation leaves copies of a typed password
    // in freed memory. A longer line is handed on in pieces.
    std::array<char, 4096> pending_{};
    size_t pendingLength_ = 0;
    bool isTerminal_ = false;
    bool echoChanged_ = false;
    struct termios saved_ {};
    bool atEnd_ = false;
};

} // namespace sentrel
