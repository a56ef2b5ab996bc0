/*
 * Runs a program on a pseudo-terminal made by forkpty and keeps everything it prints in output_,
 * reading from the master side only when a method asks for more. expect() searches output_ from
 * position_ onward, so successive calls match texts in the order they appear; drain() and
 * waitForExit() only collect. readSome() is the single reader: it waits on poll and appends up to
 * 4096 bytes at a time. The destructor kills and reaps the child unless waitForExit() has already
 * reaped it.
 */
#include "PtyProcess.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace testsupport {

PtyProcess::PtyProcess(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
        // This runs in the child only. env overrides inherited values, and the three display
        // variables are removed even when env sets them, because unsetenv runs afterwards.
        for (const auto &[name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("QT_QPA_PLATFORM");
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
}

PtyProcess::~PtyProcess() {
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
}

bool PtyProcess::expect(const std::string &text, std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        // Searching starts at position_, so text matched by an earlier expect is not found again.
        // For example, in output "ab ab" at position 0, expect("ab") moves the position to 2, and
        // the next expect("ab") finds the second one and ends at 5.
        const size_t at = output_.find(text, position_);
        if (at != std::string::npos) {
            position_ = at + text.size();
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Each round waits no longer than the time left. A poll timeout or the end of the output
        // ends the search as failed.
        if (left.count() <= 0 || !readSome(int(left.count()))) return false;
    }
}

void PtyProcess::drain(std::chrono::milliseconds period) {
    const auto end = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < end)
        readSome(50);
}

void PtyProcess::type(const std::string &text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), ssize_t(text.size()));
}

int PtyProcess::waitForExit(std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        readSome(50);
        int status = 0;
        // Once the child is reaped, this keeps reading until a 50 ms poll finds nothing, so output
        // written just before exit is kept. exited_ stops the destructor from killing a pid that
        // is already gone.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            while (readSome(50)) {
            }
            return status;
        }
    }
    return -1;
}

bool PtyProcess::readSome(int milliseconds) {
    pollfd fd{master_, POLLIN, 0};
    // poll returns 0 on timeout. A read that returns 0 or fails, as at the end of the terminal,
    // also gives false.
    if (poll(&fd, 1, milliseconds) <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(master_, buffer, sizeof buffer);
    if (got <= 0) return false;
    output_.append(buffer, size_t(got));
    return true;
}

} // namespace testsupport
