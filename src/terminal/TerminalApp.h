// `sentrel --terminal`: the agent's engine driven from a terminal, for sessions
// without a status area. Reads the same settings and files as the tray agent.
#pragma once

#include <string>
#include <vector>

namespace sentrel {

struct CommandLine;

// Runs inside an existing QCoreApplication until the user quits; returns the
// process exit code. Servers named with --forget-server are forgotten first.
int runTerminalFrontEnd(const CommandLine &options);

// `sentrel --forget-server HOST` without --terminal: forgets what is stored
// about each host, says what it did and returns the exit code.
int forgetServers(const std::vector<std::string> &hosts);

} // namespace sentrel
