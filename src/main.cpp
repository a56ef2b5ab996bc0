// The sentrel executable: the tray agent, or with --terminal the terminal front end.
#include <QCoreApplication>
#include <cstdio>
#include <cstring>

#include "log/DebuggingMessages.h"
#include "terminal/TerminalApp.h"
#include "terminal/TerminalSignals.h"
#include "ui/PreferenceController.h"

namespace {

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
    // The status-bar agent. Its status icon and windows are not built yet: it sets
    // up what every launch sets up and keeps its event loop running until told to
    // stop, so that a deployment's autostart entry already finds a live agent.
    QCoreApplication app(argc, argv);
    sentrel::installPlatformLogBridge();
    sentrel::PreferenceController::initializeDefaults();
    SENTREL_LOG("Sentrel %s started", SENTREL_VERSION);
    std::fprintf(stderr,
                 "sentrel: this build has no status icon yet; run `sentrel --terminal` to connect.\n");
    sentrel::TerminalSignals quitSignals;
    QObject::connect(&quitSignals, &sentrel::TerminalSignals::quitRequested, &app, &QCoreApplication::quit);
    const int code = QCoreApplication::exec();
    SENTREL_LOG("Sentrel %s stopped", SENTREL_VERSION);
    return code;
}
