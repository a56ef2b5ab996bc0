#include "ui/TrayAgent.h"

#include <QCoreApplication>

#include <cstdlib>

#include "engine/Engine.h"
#include "log/DebuggingMessages.h"
#include "ui/NACMenuController.h"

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
    controller_->watchSystemTray(trayGraceMs);
}

void TrayAgent::requestQuit() {
    controller_->quitAction();
}

void TrayAgent::shutDown() {
    if (!controller_) return;
    // A PDP that stops answering in the middle of the logout must not keep a
    // quitting agent alive: a user who quits expects it gone.
    if (Engine *engine = controller_->engine()) {
        engine->stopForGood();
        const int seconds = engine->operationTimeout();
        if (!engine->waitUntilIdle(seconds * 1000)) {
            SENTREL_LOG("The logout did not finish within %d seconds; quitting without it", seconds);
            std::_Exit(EXIT_SUCCESS);
        }
    }
    controller_.reset();
}

} // namespace sentrel
