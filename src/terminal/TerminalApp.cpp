#include "terminal/TerminalApp.h"

#include <QCoreApplication>
#include <QString>
#include <QTimer>

#include <unistd.h>

#include <cstdio>

#include "engine/Engine.h"
#include "engine/ServerConfiguration.h"
#include "log/DebuggingMessages.h"
#include "platform/Directories.h"
#include "platform/Settings.h"
#include "terminal/TerminalFrontEnd.h"
#include "terminal/TerminalSignals.h"

namespace sentrel {

namespace {

constexpr int kExitConfiguration = 2;

// Settings that can never yield a server, whatever the network does: the
// terminal says so and ends, where the tray agent would wait for new settings.
QString fixedConfigurationProblem(const ServerConfiguration &configuration) {
    using Source = ServerConfiguration::Source;
    if (configuration.source() == Source::UnknownMode || configuration.source() == Source::FixedAddress)
        return configuration.missingServerText();
    return QString();
}

} // namespace

int runTerminalFrontEnd() {
    installPlatformLogBridge();
    platform::Settings &settings = platform::Settings::standard();
    platform::registerAgentDefaults(settings, platform::findOrCreateDirectory());

    Engine engine;
    TerminalFrontEnd frontEnd(engine, STDIN_FILENO, stdout);
    ServerConfiguration configuration(engine, settings);
    TerminalSignals quitSignals;
    QObject::connect(&quitSignals, &TerminalSignals::quitRequested, &frontEnd,
                     &TerminalFrontEnd::logOutAndQuit);
    bool quitting = false;
    QObject::connect(&frontEnd, &TerminalFrontEnd::finished, qApp, [&quitting] {
        quitting = true;
        QCoreApplication::quit();
    });
    engine.setDelegate(&frontEnd);

    // The start runs inside the event loop: discovery turns the loop while it
    // waits for DNS, and a Ctrl-C meanwhile must end the loop, not be lost
    // before it starts.
    QTimer::singleShot(0, &frontEnd, [&] {
        configuration.applyPreferences(std::nullopt);
        if (quitting) return;
        const QString problem = fixedConfigurationProblem(configuration);
        if (!problem.isEmpty()) {
            std::fputs((problem + QLatin1Char('\n')).toUtf8().constData(), stderr);
            QCoreApplication::exit(kExitConfiguration);
            return;
        }
        // Discovery or the rule base may find no server now; the engine keeps
        // trying, and the front end says why each time the reason changes.
        frontEnd.followServerConfiguration(&configuration);
        engine.initialize(true);
        engine.run();
    });
    const int code = QCoreApplication::exec();
    engine.setDelegate(nullptr);
    return code;
}

} // namespace sentrel
