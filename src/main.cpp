// The sentrel executable: the tray agent, or with --terminal the terminal front end.
#include <QApplication>
#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/DebuggingMessages.h"
#include "terminal/TerminalApp.h"
#include "terminal/TerminalSignals.h"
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

void printHelp() {
    std::printf("Usage: sentrel [--terminal] [--version] [--help]\n"
                "  --terminal  run the agent with a terminal front end instead of a status icon\n"
                "  --version   print the version and exit\n"
                "  --help      print this text and exit\n");
}

} // namespace

int main(int argc, char **argv) {
    bool terminal = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--terminal") == 0) {
            terminal = true;
            continue;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Sentrel %s\n", SENTREL_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0) {
            printHelp();
            return 0;
        }
    }
    if (terminal) {
        // No display needed: a core application without any platform plugin.
        QCoreApplication app(argc, argv);
        return sentrel::runTerminalFrontEnd();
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
    SENTREL_LOG("Sentrel %s started", SENTREL_VERSION);
    sentrel::TrayAgent agent;
    sentrel::TerminalSignals quitSignals;
    QObject::connect(&quitSignals, &sentrel::TerminalSignals::quitRequested, &app, [&agent] {
        // A second SIGINT or SIGTERM while the logout runs ends the process at once.
        for (int signalNumber : {SIGINT, SIGTERM, SIGHUP})
            std::signal(signalNumber, SIG_DFL);
        agent.requestQuit();
    });
    agent.start();
    const int code = QApplication::exec();
    agent.shutDown();
    SENTREL_LOG("Sentrel %s stopped", SENTREL_VERSION);
    return code;
}
