/*
 * Starts a dbus-daemon of the test's own from a configuration written into a temporary directory,
 * and takes the bus address from the first line the daemon prints. The constructor leaves error_
 * set when the tools are missing or no address line appears within ten seconds, and ok() tests for
 * that. The ChildProcess that owns the daemon stops it when the object dies. Members are destroyed
 * in reverse order, so dir_ outlives the daemon.
 */
#include "PrivateSessionBus.h"

#include <unistd.h>

#include <chrono>
#include <thread>

namespace testsupport {

PrivateSessionBus::PrivateSessionBus(bool otherUsers) {
    if (!haveProgram("dbus-daemon") || !haveProgram("dbus-send")) {
        error_ = "dbus-daemon is not installed";
        return;
    }
    // With otherUsers the bus listens on an abstract socket whose name is built from the directory
    // path, with no file created, and the policy adds allow user="*". Otherwise it listens on a
    // socket file inside dir_.
    const std::string listen = otherUsers ? "unix:abstract=" + dir_.path() + "/bus" : "unix:path=" + dir_.file("bus");
    const std::string users = otherUsers ? "<allow user=\"*\"/>" : "";
    writeFile(dir_.file("bus.conf"),
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
              "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>" +
                  listen + "</listen><auth>EXTERNAL</auth><policy context=\"default\">" + users +
                  "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                  "<allow own=\"*\"/></policy></busconfig>\n");
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + dir_.file("bus.conf"), "--nofork",
                                 "--nopidfile", "--print-address=1"},
        dir_.file("bus.log"));
    // --print-address=1 sends the address to standard output, which is captured in bus.log. The
    // loop waits for one complete line, polling every 20 ms, and stops early if the daemon has
    // already exited.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string printed = daemon_->output();
        const size_t end = printed.find('\n');
        if (end != std::string::npos) {
            address_ = printed.substr(0, end);
            break;
        }
        if (!daemon_->running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (address_.empty()) error_ = "dbus-daemon did not start: " + daemon_->output();
}

PrivateSessionBus::~PrivateSessionBus() = default;

} // namespace testsupport
