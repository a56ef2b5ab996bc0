// The desktop agent as one object: the status-bar controller with its launch
// and a quit that lets the logout reach the PDP, bounded by the engine's
// operation time-out. Used by the sentrel executable and by the end-to-end test.
#pragma once

#include <memory>

namespace sentrel {

class NACMenuController;

class TrayAgent {
public:
    // How long the agent waits for a system tray before it says there is none.
    static constexpr int kTrayGraceMs = 5000;

    // Runs inside an existing QApplication.
    TrayAgent();
    ~TrayAgent();
    TrayAgent(const TrayAgent &) = delete;
    TrayAgent &operator=(const TrayAgent &) = delete;

    NACMenuController &controller() { return *controller_; }

    // The launch sequence, then the watch for a system tray.
    void start(int trayGraceMs = kTrayGraceMs);
    // Quit from outside the menu (a signal, the session ending): the same path
    // as the menu's Quit.
    void requestQuit();
    // After the event loop has ended: releases the controller, whose engine
    // waits for the queued logout. Should that take longer than the operation
    // time-out, the process ends without it.
    void shutDown();

private:
    std::unique_ptr<NACMenuController> controller_;
};

} // namespace sentrel
