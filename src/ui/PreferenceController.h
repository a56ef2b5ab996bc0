// The preferences window's controller. For now it holds only the registration of
// the settings defaults, which every front end runs first thing at launch.
#pragma once

namespace sentrel {

class PreferenceController {
public:
    // Registers "Server Mode" 0, "Log Mode" 1 and the application-support directory
    // as "Log Directory" in the settings' volatile defaults layer (never saved).
    static void initializeDefaults();
};

} // namespace sentrel
