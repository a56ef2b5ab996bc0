// Points the process at private settings, data and runtime directories before
// anything reads them, so tests never see or change the user's own files.
#pragma once

#include <string>

namespace enginetest {

// Creates the directories (removed at exit) and sets XDG_CONFIG_HOME,
// XDG_DATA_HOME, XDG_RUNTIME_DIR and HOME. Call first thing in main.
void usePrivateXdgDirectories();

// $XDG_DATA_HOME/Sentrel, where the fingerprint database and logs go.
std::string applicationSupportDirectory();

} // namespace enginetest
