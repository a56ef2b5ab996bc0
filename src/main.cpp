// The sentrel executable: the tray agent, or with --terminal the terminal front end.
#include <QApplication>
#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "agent/AgentBus.h"
#include "agent/AgentClient.h"
#include "agent/AgentIdentity.h"
#include "agent/SingleInstance.h"
#include "log/DebuggingMessages.h"
#include "platform/ProcessSignals.h"
#include "terminal/CommandLine.h"
#include "terminal/TerminalApp.h"
#include "ui/NACMenuController.h"
#include "ui/TrayAgent.h"

namespace {

constexpr int kExitNoDisplay = 1;

// Whether Qt has a display to talk to: an X or Wayland session, or a platform
// chosen explicitly (offscreen in tests).
bool haveDisplay() {
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char *value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv) {
    // Before anything is created: a mistyped option must not start an agent.
    const sentrel::CommandLine options = sentrel::parseCommandLine(argc, argv);
    if (!options.error.empty()) {
        std::fprintf(stderr, "sentrel: %s\n%s", options.error.c_str(), sentrel::usageText());
        return sentrel::kExitUsage;
    }
    if (options.help) {
        std::fputs(sentrel::usageText(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("Sentrel %s\n", SENTREL_VERSION);
        return 0;
    }
    if (options.command != sentrel::agent::ClientCommand::None) {
        QCoreApplication app(argc, argv);
        return sentrel::agent::runClientCommand(options.command, stdout, stderr);
    }
    if (options.terminal) {
        // No display needed: a core application without any platform plugin.
        QCoreApplication app(argc, argv);
        return sentrel::runTerminalFrontEnd(options);
    }
    if (!options.forgetServers.empty()) {
        QCoreApplication app(argc, argv);
        return sentrel::forgetServers(options.forgetServers);
    }
    if (!haveDisplay()) {
        std::fprintf(
            stderr,
            "sentrel: no display to show the status icon on (DISPLAY and WAYLAND_DISPLAY are unset).\n"
            "sentrel: run `sentrel --terminal` to use the agent from this terminal.\n");
        return kExitNoDisplay;
    }
    QApplication app(argc, argv);
    // The agent lives in the status area: closing its last window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    sentrel::installPlatformLogBridge();
    // Before anything of the agent's starts: one agent per user and settings.
    sentrel::agent::SingleInstance instance(sentrel::agent::AgentIdentity::current(), QStringLiteral("tray"));
    if (!instance.claim(options.preferences)) {
        std::printf("sentrel: %s.\n", qUtf8Printable(instance.runningAgent()));
        return 0;
    }
    SENTREL_LOG("Sentrel %s started", SENTREL_VERSION);
    sentrel::TrayAgent agent;
    sentrel::platform::ProcessSignals quitSignals;
    QObject::connect(&quitSignals, &sentrel::platform::ProcessSignals::quitRequested, &app, [&agent] {
        // A second SIGINT or SIGTERM while the logout runs ends the process at once.
        for (int signalNumber : {SIGINT, SIGTERM, SIGHUP})
            std::signal(signalNumber, SIG_DFL);
        agent.requestQuit();
    });
    agent.start();
    if (instance.bus() != nullptr) instance.bus()->attach(agent.controller().status(), &agent);
    if (options.preferences) agent.controller().openPrefsWindow();
    const int code = QApplication::exec();
    if (instance.bus() != nullptr) instance.bus()->detach();
    agent.shutDown();
    SENTREL_LOG("Sentrel %s stopped", SENTREL_VERSION);
    return code;
}
