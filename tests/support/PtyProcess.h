// A program on the slave side of a pseudo-terminal, driven the way a user
// drives it: everything it prints is collected from the master side, and what
// the test types arrives as keyboard input (Ctrl-C included).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

class PtyProcess {
public:
    // env is added to this process's environment; DISPLAY, WAYLAND_DISPLAY and
    // QT_QPA_PLATFORM are removed.
    PtyProcess(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env);
    ~PtyProcess();
    PtyProcess(const PtyProcess &) = delete;
    PtyProcess &operator=(const PtyProcess &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Reads until text appears after the read position, which then moves past it.
    bool expect(const std::string &text, std::chrono::seconds deadline = std::chrono::seconds(30));
    // Collects output for that long.
    void drain(std::chrono::milliseconds period);
    // Writes text to the terminal (a test failure when it could not be written whole).
    void type(const std::string &text);
    // The exit status once the program has ended, -1 if it did not in time.
    int waitForExit(std::chrono::seconds deadline);

    const std::string &output() const { return output_; }
    // What came after the read position.
    std::string rest() const { return output_.substr(position_); }

private:
    bool readSome(int milliseconds);

    pid_t pid_ = -1;
    int master_ = -1;
    bool exited_ = false;
    std::string output_;
    size_t position_ = 0;
};

} // namespace testsupport
