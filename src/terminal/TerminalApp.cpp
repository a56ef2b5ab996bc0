#include "terminal/TerminalApp.h"

#include <QCoreApplication>
#include <QString>
#include <QTimer>

#include <unistd.h>

#include <cstdio>

#include "agent/AgentBus.h"
#include "agent/AgentControl.h"
#include "agent/AgentIdentity.h"
#include "agent/AgentStatus.h"
#include "agent/QuitBound.h"
#include "agent/SingleInstance.h"
#include "agent/TemplateDatabase.h"
#include "engine/DBManager.h"
#include "engine/Engine.h"
#include "engine/ServerConfiguration.h"
#include "log/DebuggingMessages.h"
#include "platform/Directories.h"
#include "platform/Settings.h"
#include "terminal/CommandLine.h"
#include "terminal/TerminalFrontEnd.h"
#include "terminal/TerminalMessages.h"
#include "platform/ProcessSignals.h"

namespace sentrel {

namespace {

// Settings that can never yield a server, whatever the network does: the
// terminal says so and ends, where the tray agent would wait for new settings.
QString fixedConfigurationProblem(const ServerConfiguration &configuration) {
    using Source = ServerConfiguration::Source;
    if (configuration.source() == Source::UnknownMode || configuration.source() == Source::FixedAddress)
        return configuration.missingServerText();
    return QString();
}

void say(FILE *to, const QString &text) {
    std::fputs(text.toUtf8().constData(), to);
    std::fflush(to);
}

// The settings store with its defaults, as every launch sets it up; the log
// writes from here on, load problems included.
platform::Settings &setUpSettings() {
    installPlatformLogBridge();
    platform::Settings &settings = platform::Settings::standard();
    platform::registerAgentDefaults(settings, platform::findOrCreateDirectory());
    return settings;
}

// Whether what was forgotten reached the disk; the user hears either way.
bool forget(Engine &engine, const std::string &host, FILE *to) {
    const QString name = QString::fromStdString(host);
    if (!engine.forgetServer(name)) {
        say(to, QStringLiteral("No certificate is stored for %1.\n").arg(printable(name)));
        return true;
    }
    if (engine.database().hasUnsavedChanges()) {
        say(to, QStringLiteral("The certificate stored for %1 could not be removed from the fingerprint "
                               "database (%2); it is forgotten only until the agent quits.\n")
                    .arg(printable(name), printable(engine.database().lastSaveError())));
        return false;
    }
    say(to, QStringLiteral("Forgot the certificate stored for %1; the agent asks about it at its next "
                           "connection.\n")
                .arg(printable(name)));
    return true;
}

// What the session bus and a second start ask of the terminal agent.
class TerminalControl : public agent::AgentControl {
public:
    TerminalControl(Engine &engine, agent::AgentStatus &status, TerminalFrontEnd &frontEnd,
                    const platform::Settings &settings)
        : engine_(engine), status_(status), frontEnd_(frontEnd), settings_(settings) {}

    QString frontEndName() const override { return QStringLiteral("terminal"); }

    void connectRequested() override {
        if (status_.state() != kQVStateDisconnected) return;
        frontEnd_.tell(QStringLiteral("Connect requested on the session bus.\n"));
        engine_.run();
    }
    void disconnectRequested() override {
        frontEnd_.tell(QStringLiteral("Disconnect requested on the session bus.\n"));
        engine_.stop();
        status_.clearLastError();
    }
    void reconnectRequested() override {
        frontEnd_.tell(QStringLiteral("Reconnect requested on the session bus.\n"));
        engine_.stop();
        engine_.run();
    }
    bool showPreferencesRequested(QString *why) override {
        *why = QStringLiteral("The terminal front end has no preferences window; its settings are in %1")
                   .arg(settings_.userFile());
        return false;
    }
    void showRequested() override { frontEnd_.showState(); }
    void quitRequested() override {
        frontEnd_.tell(QStringLiteral("Quit requested on the session bus.\n"));
        frontEnd_.logOutAndQuit();
    }

private:
    Engine &engine_;
    agent::AgentStatus &status_;
    TerminalFrontEnd &frontEnd_;
    const platform::Settings &settings_;
};

} // namespace

int forgetServers(const std::vector<std::string> &hosts) {
    setUpSettings();
    Engine engine;
    bool saved = true;
    for (const std::string &host : hosts)
        saved = forget(engine, host, stdout) && saved;
    return saved ? 0 : 1;
}

int runTerminalFrontEnd(const CommandLine &options) {
    platform::Settings &settings = setUpSettings();
    // Before anything of the agent's starts: one agent per user and settings.
    agent::SingleInstance instance(agent::AgentIdentity::current(), QStringLiteral("terminal"));
    if (!instance.claim()) {
        say(stdout, QStringLiteral("sentrel: %1.\n").arg(instance.runningAgent()));
        return 0;
    }
    if (const auto problem = settings.userFileProblem()) say(stdout, settingsProblemText(*problem));

    TemplateDatabase::installIfMissing();
    Engine engine;
    if (const auto problem = engine.database().loadProblem()) say(stdout, databaseProblemText(*problem));
    for (const std::string &host : options.forgetServers)
        forget(engine, host, stdout);
    TerminalFrontEnd *frontEndSlot = nullptr;
    agent::AgentStatus status(engine, [&frontEndSlot] {
        return frontEndSlot != nullptr ? frontEndSlot->askAgainHints() : AskAgainHints();
    });
    TerminalFrontEnd frontEnd(engine, status, STDIN_FILENO, stdout);
    frontEndSlot = &frontEnd;
    ServerConfiguration configuration(engine, settings);
    TerminalControl control(engine, status, frontEnd, settings);
    if (instance.bus() != nullptr) instance.bus()->attach(&status, &control);
    platform::ProcessSignals signalHandlers;
    QObject::connect(&signalHandlers, &platform::ProcessSignals::quitRequested, &frontEnd,
                     [&frontEnd] { frontEnd.logOutAndQuit(); });
    QObject::connect(&signalHandlers, &platform::ProcessSignals::askAgainRequested, &frontEnd,
                     &TerminalFrontEnd::askAgain);
    bool quitting = false;
    QObject::connect(&frontEnd, &TerminalFrontEnd::finished, qApp, [&quitting](int exitCode) {
        quitting = true;
        QCoreApplication::exit(exitCode);
    });
    engine.setDelegate(&frontEnd);

    // The start runs inside the event loop: discovery's answer and a Ctrl-C
    // while it is awaited come through the loop, not before it starts.
    QTimer::singleShot(0, &frontEnd, [&] {
        configuration.applyPreferences(std::nullopt);
        if (quitting) return;
        const QString problem = fixedConfigurationProblem(configuration);
        if (!problem.isEmpty()) {
            say(stderr, printable(problem) + QLatin1Char('\n') + manualModeHint(settings));
            QCoreApplication::exit(kExitUsage);
            return;
        }
        // Discovery or the rule base may find no server now; the engine keeps
        // trying, and the front end says why each time the reason changes.
        frontEnd.followServerConfiguration(&configuration, &settings);
        engine.initialize(true);
        engine.run();
    });
    const int code = QCoreApplication::exec();
    if (instance.bus() != nullptr) instance.bus()->detach();
    engine.setDelegate(nullptr);
    agent::finishQuit(engine, code);
    return code;
}

} // namespace sentrel
