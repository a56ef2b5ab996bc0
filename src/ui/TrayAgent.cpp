#include "ui/TrayAgent.h"

#include <QCoreApplication>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "engine/Engine.h"
#include "engine/EngineConstants.h"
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
    const int seconds =
        controller_->engine() ? controller_->engine()->operationTimeout() : kDefaultOperationTimeout;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    // A PDP that stops answering in the middle of the logout must not keep a
    // quitting agent alive: a user who quits expects it gone.
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (done.wait_for(lock, std::chrono::seconds(seconds), [&] { return finished; })) return;
        SENTREL_LOG("The logout did not finish within %d seconds; quitting without it", seconds);
        std::_Exit(EXIT_SUCCESS);
    });
    controller_.reset();
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    done.notify_one();
    watchdog.join();
}

} // namespace sentrel
