// Runs sentrel-keyring-helper for one keyring request and reads its reply.
// The helper, not the agent, links libsecret: a secret service connection
// brings GIO, GObject, libgcrypt and GLib's D-Bus threads, several megabytes
// that would otherwise stay in the agent for good although the keyring is
// used only a few times per session.
#pragma once

#include "platform/KeyringProtocol.h"

#include <string>

namespace sentrel::platform {

// The helper program: $SENTREL_KEYRING_HELPER when set (tests running from
// their own directory point it at the build's helper); else the one next to
// the running executable (a build tree); else the one in the libexec
// directory of the installation the executable belongs to (wherever the
// package's prefix put it); else the path compiled in at build time.
std::string keyringHelperPath();

// Runs the helper on request and waits for it as long as it takes (an unlock
// prompt waits for the user). Anything short of a well-formed reply from a
// helper that exited normally - the helper missing, crashing, killed, or
// answering nonsense - comes back as a Failed reply with code -1 and a
// message that says what went wrong.
KeyringReply callKeyringHelper(const KeyringRequest &request);

} // namespace sentrel::platform
