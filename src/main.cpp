// The sentrel executable: the tray agent, or with --terminal the terminal front end.
#include <QCoreApplication>
#include <cstdio>
#include <cstring>

#include "terminal/TerminalApp.h"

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
    QCoreApplication app(argc, argv);
    return 0;
}
