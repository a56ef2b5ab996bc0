// A private X display for window tests: Xvfb on a free display number, with
// trayer on it as the system tray host (from the start, or started and stopped
// by the test). Both stop when the object dies.
#pragma once

#include <memory>
#include <string>

#include "TestSupport.h"

namespace uitest {

class XvfbSession {
public:
    explicit XvfbSession(bool withTray = true);
    ~XvfbSession();
    XvfbSession(const XvfbSession &) = delete;
    XvfbSession &operator=(const XvfbSession &) = delete;

    // False (and error() says why) when Xvfb or trayer is missing or did not start.
    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    // ":N", for DISPLAY.
    const std::string &display() const { return display_; }

    // A tray host that comes or goes while the display stays.
    bool startTray();
    void stopTray();

private:
    testsupport::TempDir dir_;
    std::unique_ptr<testsupport::ChildProcess> xvfb_;
    std::unique_ptr<testsupport::ChildProcess> trayer_;
    std::string display_;
    std::string error_;
};

// The desktop of a tray test: a private secret service on a private session
// bus, and a private X display (with or without a tray) that the process is
// pointed at. Made while the program's globals are constructed, before the
// shared main() creates the application and anything talks to D-Bus; listing
// the tests needs neither.
struct PrivateDesktop {
    explicit PrivateDesktop(bool withTray = true);
    std::unique_ptr<testsupport::PrivateSecretService> service;
    std::unique_ptr<XvfbSession> display;
    // Why the test cannot run here; empty when it can.
    std::string missing() const;
};

} // namespace uitest
