// The texts the terminal front end shows: state names, why a connection failed,
// what is wrong with the settings file and how to name a server in it.
#pragma once

#include <QString>

#include "engine/ConnectionFailure.h"
#include "platform/Settings.h"

namespace sentrel {

// The name printed for a state number; empty for a number the engine never reports.
QString stateName(int state);

// Text from the server (a certificate's name, an error text) or from the
// settings with its control characters replaced, so that it cannot move the
// cursor, clear a warning or fake a prompt.
QString printable(const QString &text);

// How the user can have a rejected certificate asked about again.
struct AskAgainHints {
    bool key = false; // a key typed on the terminal reaches the agent
    long long pid = 0;
};

// One paragraph, ending in a newline, on why the attempt failed and when the
// next one comes.
QString failureText(const ConnectionFailure &failure, const AskAgainHints &hints);

// The settings file could not be read, where it went and that the defaults
// are in force.
QString settingsProblemText(const platform::Settings::LoadProblem &problem);

// The fingerprint database could not be read, where it went and that servers
// approved before are asked about again.
QString databaseProblemText(const platform::FileLoadProblem &problem);

// Where the settings file is and a minimal example that names a server.
QString manualModeHint(const platform::Settings &settings);

} // namespace sentrel
