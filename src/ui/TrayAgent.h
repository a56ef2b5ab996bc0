// The desktop agent as one object: the status-bar controller with its launch
// and a quit that lets the logout reach the PDP, bounded by the engine's
// operation time-out; and what the session bus and a second start ask of it.
// Used by the sentrel executable and by the end-to-end tests.
#pragma once

#include <memory>

#include "agent/AgentControl.h"

namespace sentrel {

class NACMenuController;

class TrayAgent : public agent::AgentControl {
public:
    // How long the agent waits for a system tray before it says there is none.
    static constexpr int kTrayGraceMs = 5000;

    // Runs inside an existing QApplication.
    TrayAgent();
    ~TrayAgent() override;
    TrayAgent(const TrayAgent &) = delete;
    TrayAgent &operator=(const TrayAgent &) = delete;

    NACMenuController &controller() { return *controller_; }

    // The launch sequence, then the watch for a system tray.
    void start(int trayGraceMs = kTrayGraceMs);
    // Quit from outside the menu (a signal, the session ending): the same path
    // as the menu's Quit.
    void requestQuit();
    // After the event loop has ended: releases the controller once the queued
    // logout is done. Should that take longer than the operation time-out, the
    // process ends without it.
    void shutDown();

    // agent::AgentControl: the menu's commands.
    QString frontEndName() const override;
    void connectRequested() override;
    void disconnectRequested() override;
    void reconnectRequested() override;
    bool showPreferencesRequested(QString *why) override;
    void showRequested() override;
    void quitRequested() override;

private:
    std::unique_ptr<NACMenuController> controller_;
};

} // namespace sentrel
