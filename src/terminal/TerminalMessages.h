// The texts the terminal front end shows: state names, what is wrong with the
// settings file and how to name a server in it. Why an attempt failed is said
// in the words both front ends share (agent/FailureText.h).
#pragma once

#include <QString>

#include "agent/FailureText.h"
#include "platform/Settings.h"

namespace sentrel {

// The name printed for a state number; empty for a number the engine never reports.
QString stateName(int state);

// The settings file could not be read, where it went and that the defaults
// are in force.
QString settingsProblemText(const platform::Settings::LoadProblem &problem);

// The fingerprint database could not be read, where it went and that servers
// approved before are asked about again.
QString databaseProblemText(const platform::FileLoadProblem &problem);

// Where the settings file is and a minimal example that names a server.
QString manualModeHint(const platform::Settings &settings);

} // namespace sentrel
