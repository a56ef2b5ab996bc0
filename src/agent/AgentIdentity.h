// Which agent this process would be: one per user and settings directory. The
// user's own settings directory gives the well-known bus name; another one (a
// demo's, a test's) gives a name of its own derived from the directory, so
// that both agents can run and each front end finds its own.
#pragma once

#include <QString>

namespace sentrel::agent {

inline const QString kBusName = QStringLiteral("com.quorvin.Sentrel");
inline const QString kObjectPath = QStringLiteral("/com/quorvin/Sentrel");
inline const QString kInterface = QStringLiteral("com.quorvin.Sentrel");

struct AgentIdentity {
    // The settings directory, absolute and clean (canonical when it exists).
    QString settingsDirectory;
    // Whether that is the user's own ($XDG_CONFIG_HOME/Sentrel or ~/.config/Sentrel
    // with the variable unset or pointing at ~/.config).
    bool isDefault = true;
    // The bus name this agent owns exclusively.
    QString busName;
    // The lock file: in $XDG_RUNTIME_DIR, else in the application-support
    // directory (private to the user either way).
    QString lockFile;

    // The identity for the settings file the agent uses.
    static AgentIdentity forSettingsFile(const QString &settingsFile);
    // The identity of this process's agent (platform::Settings::defaultUserFile()).
    static AgentIdentity current();
};

} // namespace sentrel::agent
