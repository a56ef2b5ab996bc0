// `sentrel --status`, `--connect`, `--disconnect` and `--quit`: the running
// agent of this user and settings directory, driven over the session bus, for
// scripts and status-bar modules.
#pragma once

#include <cstdio>

namespace sentrel::agent {

enum class ClientCommand { None, Status, Connect, Disconnect, Quit };

// Exit codes: 0 connected (--status) or done, 1 not connected (--status) or
// the agent refused, 3 no agent runs.
constexpr int kExitNotConnected = 1;
constexpr int kExitNoAgent = 3;

// Runs inside an existing QCoreApplication; prints to out (and problems to
// err) and returns the exit code.
int runClientCommand(ClientCommand command, FILE *out, FILE *err);

} // namespace sentrel::agent
