/*
 * Reads a file descriptor through a QSocketNotifier, collects its bytes in the fixed buffer
 * pending_, and hands each complete line to onLine as SecretText. Consumed bytes are wiped from
 * the buffer. At end of input, an unfinished last line is delivered before onEnd, and atEnd_ is
 * set. setEcho switches terminal echo by rebuilding the mode from the one saved at construction,
 * which the destructor restores.
 */
#include "terminal/TerminalInput.h"

#include <QSocketNotifier>

#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sentrel {

TerminalInput::TerminalInput(int fd, QObject *parent)
    : QObject(parent), fd_(fd), isTerminal_(isatty(fd) == 1) {
    // The mode at construction is the base for every setEcho, so echo on means the user's original
    // mode.
    if (isTerminal_) tcgetattr(fd_, &saved_);
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    QObject::connect(notifier_, &QSocketNotifier::activated, this, &TerminalInput::readAvailable);
}

TerminalInput::~TerminalInput() {
    // Echo is restored and any leftover input wiped, even when the front end ends during a
    // password prompt.
    setEcho(true);
    OPENSSL_cleanse(pending_.data(), pending_.size());
}

void TerminalInput::setEcho(bool on) {
    if (!isTerminal_) return;
    struct termios mode = saved_;
    if (!on) mode.c_lflag &= ~tcflag_t(ECHO);
    // Applied once pending output is written, so the prompt shows before echo
    // goes away; typed-ahead input stays.
    tcsetattr(fd_, TCSADRAIN, &mode);
    echoChanged_ = !on;
}

void TerminalInput::readAvailable() {
    const size_t room = pending_.size() - pendingLength_;
    const ssize_t got = ::read(fd_, pending_.data() + pendingLength_, room);
    // An interrupted or empty read is retried at the next notification.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    // Zero bytes (end of file) and any other read error both end the input; the notifier is
    // disabled so no further reads are attempted.
    if (got <= 0) {
        notifier_->setEnabled(false);
        if (pendingLength_ > 0) {
            const platform::SecretText last(std::string_view(pending_.data(), pendingLength_));
            OPENSSL_cleanse(pending_.data(), pendingLength_);
            pendingLength_ = 0;
            if (onLine) onLine(last);
        }
        atEnd_ = true;
        if (onEnd) onEnd();
        return;
    }
    pendingLength_ += size_t(got);
    for (;;) {
        char *start = pending_.data();
        char *newline = static_cast<char *>(std::memchr(start, '\n', pendingLength_));
        // Waits for more bytes unless the buffer is full: a full buffer with no newline is
        // delivered whole as one line.
        if (newline == nullptr && pendingLength_ < pending_.size()) return;
        const size_t consumed = newline ? size_t(newline - start) + 1 : pendingLength_;
        size_t length = newline ? consumed - 1 : consumed;
        // Drops a trailing CR, so "yes\r\n" gives "yes".
        if (length > 0 && start[length - 1] == '\r') --length;
        const platform::SecretText line(std::string_view(start, length));
        std::memmove(start, start + consumed, pendingLength_ - consumed);
        pendingLength_ -= consumed;
        // Wipes the vacated tail, so no copy of the delivered line's bytes stays in the buffer.
        OPENSSL_cleanse(start + pendingLength_, pending_.size() - pendingLength_);
        if (onLine) onLine(line);
    }
}

} // namespace sentrel
