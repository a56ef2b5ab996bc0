/*
 * Connects the tray front end to the status-bar controller. The constructor creates the controller
 * and sends the application's aboutToQuit through its two terminate hooks. start runs the launch
 * hook and then the tray watch. The AgentControl commands pass straight on to the controller's
 * menu actions. shutDown runs agent::finishQuit on the controller's engine and then releases the
 * controller; the destructor calls it as well.
 */
#include "ui/TrayAgent.h"

#include <QCoreApplication>

#include <cstdlib>

#include "agent/AgentStatus.h"
#include "agent/QuitBound.h"
#include "engine/Engine.h"
#include "engine/EngineConstants.h"
#include "ui/NACMenuController.h"
#include "ui/TrayWatcher.h"

namespace sentrel {

TrayAgent::TrayAgent() : controller_(std::make_unique<NACMenuController>()) {
    // The session manager ending the desktop session, or anything else that ends
    // the loop, takes the same road as Quit.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, controller_.get(), [this] {
        controller_->applicationShouldTerminate();
        controller_->applicationWillTerminate();
    });
}

TrayAgent::~TrayAgent() {
    shutDown();
}

void TrayAgent::start(int trayGraceMs) {
    controller_->applicationDidFinishLaunching();
    controller_->trayWatcher().watch(trayGraceMs);
}

void TrayAgent::requestQuit() {
    controller_->quitAction();
}

void TrayAgent::shutDown() {
    // Returns at once when the controller was already released, so a shutDown followed by the
    // destructor runs finishQuit only once.
    if (!controller_) return;
    if (Engine *engine = controller_->engine()) agent::finishQuit(*engine, EXIT_SUCCESS);
    controller_.reset();
}

QString TrayAgent::frontEndName() const {
    return QStringLiteral("tray");
}

void TrayAgent::connectRequested() {
    // As the menu, which offers Connect only while disconnected.
    const agent::AgentStatus *status = controller_->status();
    if (status != nullptr && status->state() != kQVStateDisconnected) return;
    controller_->connectAction();
}

void TrayAgent::disconnectRequested() {
    controller_->disconnectAction();
}

void TrayAgent::reconnectRequested() {
    // Has none of connectRequested's state check: it always disconnects first and then connects.
    controller_->disconnectAction();
    controller_->connectAction();
}

// The reason argument is never written, and the request always reports success.
bool TrayAgent::showPreferencesRequested(QString *) {
    controller_->openPrefsWindow();
    return true;
}

void TrayAgent::showRequested() {
    controller_->showStatusNotification();
}

void TrayAgent::quitRequested() {
    controller_->quitAction();
}

} // namespace sentrel
