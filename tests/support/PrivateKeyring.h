// A secret service of the tests' own: the test program runs again inside a
// private session bus (dbus-run-session) where an unlocked gnome-keyring-daemon
// keeps its keyrings under $XDG_DATA_HOME, so the user's keyrings are untouched.
#pragma once

#include <string>

namespace testsupport {

// Call first in main, after pointing XDG_DATA_HOME and XDG_RUNTIME_DIR at
// private directories. Outside the private bus it runs the program again inside
// one and returns that run's exit code; inside (or where no private bus can be
// made) it returns -1 and the caller goes on to run its tests.
int runInPrivateKeyring(int argc, char **argv);

// Whether the private secret service is up; if not, why.
bool privateKeyringAvailable();
const std::string &privateKeyringProblem();

}  // namespace testsupport
