// Why an attempt failed, in the words both front ends use: the terminal prints
// them, the tray agent shows them in its tooltip and notifications, and the
// session bus carries them as the agent's last error.
#pragma once

#include <QString>

#include "engine/ConnectionFailure.h"
#include "engine/DisplayText.h"

namespace sentrel {

// How the user can have a rejected certificate asked about again.
struct AskAgainHints {
    bool key = false;  // a key typed on the terminal reaches the agent
    long long pid = 0; // SIGUSR1 to this process asks again
    bool menu = false; // the status menu's Connect asks again
};

// One paragraph, ending in a newline, on why the attempt failed and when the
// next one comes.
QString failureText(const ConnectionFailure &failure, const AskAgainHints &hints);

// Whether the user (or the administrator) must do something before an attempt
// can succeed: a rejected certificate, a proxy that refuses the tunnel, a
// server that refuses the authentication, no server to try, a saved password
// the keyring did not hand out. A network that comes and goes needs
// nothing of the user, and the agent tries again by itself.
bool failureNeedsUser(const ConnectionFailure &failure);

} // namespace sentrel
