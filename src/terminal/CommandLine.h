// The options of the `sentrel` executable. Parsed before anything else runs, so
// that a mistyped option is refused before the agent creates a file or a
// directory.
#pragma once

#include <string>
#include <vector>

#include "agent/AgentClient.h"

namespace sentrel {

struct CommandLine {
    bool terminal = false;
    bool help = false;
    bool version = false;
    // Open the preferences window: at the start of the tray agent, or in the
    // one that runs already.
    bool preferences = false;
    // --status, --connect, --disconnect or --quit: drive the running agent.
    agent::ClientCommand command = agent::ClientCommand::None;
    // Hosts whose stored trust is to be forgotten (--forget-server HOST).
    std::vector<std::string> forgetServers;
    // Set when the command line is not understood; the rest is then unusable.
    std::string error;
};

// Exit code for a command line that is not understood (and for settings that
// can never name a server).
constexpr int kExitUsage = 2;

CommandLine parseCommandLine(int argc, const char *const *argv);

// The usage text, one option a line, ending in a newline.
const char *usageText();

} // namespace sentrel
