/*
 * Starts a private Xvfb server on the first display number from 140 to 239 that it can claim, and
 * can put trayer on that display. Failures are recorded in error_ instead of thrown, so ok() and
 * missing() can tell a test why it should skip. PrivateDesktop creates the secret service first
 * and then the display. It points DISPLAY and QT_QPA_PLATFORM at the display only when the display
 * came up.
 */
#include "XvfbSession.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace uitest {

namespace {

// Any existing entry counts, whatever kind of file it is.
bool exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

} // namespace

XvfbSession::XvfbSession(bool withTray) {
    if (!testsupport::haveProgram("Xvfb") || !testsupport::haveProgram("trayer")) {
        error_ = "Xvfb or trayer is not installed (scripts/bootstrap installs them)";
        return;
    }
    // Display numbers well above what a desktop uses; a number another test
    // takes at the same moment makes Xvfb exit, and the next one is tried.
    for (int n = 140; n < 240 && display_.empty(); ++n) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        // A socket or lock file for n means another server holds or is taking that number.
        if (exists(socket) || exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
        auto xvfb = std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{"Xvfb", ":" + std::to_string(n), "-screen", "0", "1024x768x24",
                                     "-nolisten", "tcp", "-noreset"},
            dir_.file("xvfb.log"));
        // The display is ours once the lock file names our server: a socket
        // alone may be the one of another test's server that won the number.
        const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        const auto ours = [&] {
            // The lock file holds the owning server's pid as text; an unreadable or empty file
            // reads as 0 and never matches.
            return exists(socket) && std::atoi(testsupport::readFile(lock).c_str()) == int(xvfb->pid());
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls every 20 ms for up to 10 s, stopping early if Xvfb exits.
        while (std::chrono::steady_clock::now() < deadline && xvfb->running() && !ours())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A server that exited or never claimed the lock is dropped here, and the next number is
        // tried.
        if (!xvfb->running() || !ours()) continue;
        xvfb_ = std::move(xvfb);
        display_ = ":" + std::to_string(n);
    }
    if (display_.empty()) {
        error_ = "Xvfb did not start: " + testsupport::readFile(dir_.file("xvfb.log"));
        return;
    }
    // A tray failure keeps display_ set, so ok() turns false while the X server stays up until
    // destruction.
    if (withTray && !startTray())
        error_ = "trayer did not start: " + testsupport::readFile(dir_.file("trayer.log"));
}

bool XvfbSession::startTray() {
    trayer_ = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                 "--height", "28", "--SetDockType", "true", "--transparent", "false",
                                 "--tint", "0x30343a", "--expand", "true"},
        dir_.file("trayer.log"), std::map<std::string, std::string>{{"DISPLAY", display_}});
    // The fixed 300 ms wait only shows that trayer has not exited by then, not that it is already
    // acting as the tray.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return trayer_->running();
}

void XvfbSession::stopTray() {
    trayer_.reset();
}

XvfbSession::~XvfbSession() {
    // The tray client is stopped before the X server it is connected to.
    trayer_.reset();
    xvfb_.reset();
}

PrivateDesktop::PrivateDesktop(bool withTray) {
    // When gtest only lists tests, neither service nor display is made, and missing() then answers
    // "not set up".
    if (testsupport::readFile("/proc/self/cmdline").find("--gtest_list_tests") != std::string::npos) return;
    service = std::make_unique<testsupport::PrivateSecretService>();
    display = std::make_unique<XvfbSession>(withTray);
    if (display->ok()) {
        // This runs before main(), which sets QT_QPA_PLATFORM only when it is unset, so "xcb" wins
        // there.
        setenv("DISPLAY", display->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
}

std::string PrivateDesktop::missing() const {
    // The display is checked before the secret service, so a display failure is the reason
    // reported when both failed.
    if (!display || !service) return "not set up";
    if (!display->ok()) return display->error();
    if (!service->ok()) return service->error();
    return {};
}

} // namespace uitest
