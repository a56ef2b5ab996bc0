// `sentrel --terminal` as the tests start it: on a pseudo-terminal, with all of
// its files (settings, fingerprint database, log) under one temporary
// directory and the secret service a test names, and the helpers that set up
// and check those files.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PdpSimProcess.h"
#include "PtyProcess.h"
#include "TestSupport.h"

namespace testsupport {

// A session bus address that leads nowhere: no secret service.
inline constexpr const char *kNoBus = "unix:path=/nonexistent/bus";

std::string sentrelExecutable();

// The user's settings file under dir, and writing it (its directory made).
std::string settingsFile(const TempDir &dir);
void writeSettings(const TempDir &dir, const std::string &json);
// Settings that name the server 127.0.0.1:port.
std::string manualSettings(int port);

// The fingerprint database under dir.
std::string databaseFile(const TempDir &dir);

// The fingerprint database as an earlier approval of the simulator leaves it.
void approve(const TempDir &dir, const PdpSimProcess &sim);

// The environment of an agent whose files all live under dir, its runtime
// directory (where its lock goes) dir/run.
std::map<std::string, std::string> agentEnvironment(const TempDir &dir, const std::string &bus = kNoBus);
// Makes dir/run, private to the user as the system's runtime directory is.
void makeRuntimeDirectory(const TempDir &dir);

// `sentrel --terminal extraArgs...` (dir/run made first), behind wrapper (a command and its
// arguments that end by running what follows them, such as setpriv), if any.
std::unique_ptr<PtyProcess> startAgent(const TempDir &dir, std::vector<std::string> extraArgs = {},
                                       const std::string &bus = kNoBus,
                                       const std::vector<std::string> &wrapper = {});

// Ctrl-C, and the clean exit that follows it.
void quitWithCtrlC(PtyProcess &agent);

} // namespace testsupport
