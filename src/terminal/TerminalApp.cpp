#include "terminal/TerminalApp.h"

#include <QCoreApplication>
#include <QString>

#include <unistd.h>

#include <cstdio>

#include "engine/Engine.h"
#include "log/DebuggingMessages.h"
#include "platform/Directories.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"
#include "terminal/TerminalFrontEnd.h"
#include "terminal/TerminalSignals.h"

namespace sentrel {

namespace {

constexpr int kExitConfiguration = 2;

struct ServerChoice {
    QString host;
    int port = 0;
    QString problem;
};

// The tray agent's server configuration, as far as the terminal front end can
// follow it.
ServerChoice serverFromSettings(platform::Settings &settings) {
    ServerChoice choice;
    const int mode = settings.integerForKey(kServerMode);
    const QString file = settings.userFile();
    SENTREL_LOG("server mode %d", mode);
    if (mode == 0) {
        choice.problem =
            QStringLiteral("The settings ask for DNS SRV discovery of the server (\"Server Mode\" 0),\n"
                           "which the terminal front end does not offer yet. Set \"Server Mode\" to 1\n"
                           "and \"Server Address\" (and \"Server Port\") in %1.\n")
                .arg(file);
        return choice;
    }
    if (mode != 1) {
        SENTREL_LOG("Unkown server option %d", mode);
        choice.problem = QStringLiteral("Unknown \"Server Mode\" %1 in %2; use 1 with \"Server Address\".\n")
                             .arg(mode)
                             .arg(file);
        return choice;
    }
    if (settings.boolForKey(kAdvancedMode)) {
        choice.problem =
            QStringLiteral("The settings choose the server by rule base (\"Advanced Mode\" true), which\n"
                           "the terminal front end does not offer yet. Set \"Advanced Mode\" to false\n"
                           "and \"Server Address\" (and \"Server Port\") in %1.\n")
                .arg(file);
        return choice;
    }
    choice.host = settings.stringForKey(kServerAddress).trimmed();
    choice.port = settings.integerForKey(kServerPort);
    if (choice.host.isEmpty())
        choice.problem = QStringLiteral("No \"Server Address\" is set in %1.\n").arg(file);
    return choice;
}

} // namespace

int runTerminalFrontEnd() {
    installPlatformLogBridge();
    platform::Settings &settings = platform::Settings::standard();
    platform::registerAgentDefaults(settings, platform::findOrCreateDirectory());

    const ServerChoice server = serverFromSettings(settings);
    if (!server.problem.isEmpty()) {
        std::fputs(server.problem.toUtf8().constData(), stderr);
        return kExitConfiguration;
    }

    Engine engine;
    TerminalFrontEnd frontEnd(engine, STDIN_FILENO, stdout);
    TerminalSignals quitSignals;
    QObject::connect(&quitSignals, &TerminalSignals::quitRequested, &frontEnd,
                     &TerminalFrontEnd::logOutAndQuit);
    QObject::connect(&frontEnd, &TerminalFrontEnd::finished, qApp, &QCoreApplication::quit);

    engine.setDelegate(&frontEnd);
    engine.setServerHost(server.host, server.port);
    engine.initialize(true);
    engine.run();
    const int code = QCoreApplication::exec();
    engine.setDelegate(nullptr);
    return code;
}

} // namespace sentrel
