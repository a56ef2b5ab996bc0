// `sentrel --terminal`: the agent's engine driven from a terminal, for sessions
// without a status area. Reads the same settings and files as the tray agent.
#pragma once

namespace sentrel {

// Runs inside an existing QCoreApplication until the user quits; returns the
// process exit code.
int runTerminalFrontEnd();

} // namespace sentrel
