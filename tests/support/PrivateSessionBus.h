// A D-Bus session bus of the test's own (dbus-daemon, no service activation),
// stopped with the object, for agents and the tools that talk to them (busctl,
// gdbus, dbus-monitor) without touching the user's session.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "TestSupport.h"

namespace testsupport {

class PrivateSessionBus {
public:
    // otherUsers: the bus lets processes of any user connect (an abstract
    // socket, a policy that allows every user), as a carelessly set up bus
    // might; the agent must then refuse them itself.
    explicit PrivateSessionBus(bool otherUsers = false);
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus &) = delete;
    PrivateSessionBus &operator=(const PrivateSessionBus &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    const std::string &address() const { return address_; }
    // DBUS_SESSION_BUS_ADDRESS='...' as a prefix of a shell command line.
    std::string shellPrefix() const { return "DBUS_SESSION_BUS_ADDRESS='" + address_ + "' "; }

private:
    TempDir dir_;
    std::string address_;
    std::string error_;
    std::unique_ptr<ChildProcess> daemon_;
};

} // namespace testsupport
