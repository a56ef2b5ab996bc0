#include "ui/PreferenceController.h"

#include "log/DebuggingMessages.h"
#include "platform/Directories.h"
#include "platform/Settings.h"

namespace sentrel {

void PreferenceController::initializeDefaults() {
    SENTREL_LOG("PreferenceController::initializeDefaults");
    // A directory that can be neither found nor created leaves "Log Directory"
    // without a default; the logger then falls back on its own.
    const QString supportDir = platform::findOrCreateDirectory();
    platform::registerAgentDefaults(platform::Settings::standard(), supportDir);
}

} // namespace sentrel
