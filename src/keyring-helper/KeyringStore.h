// The secret service as the keyring helper uses it: one request carried out
// through libsecret, its outcome as the reply to send back.
#pragma once

#include "platform/KeyringProtocol.h"

namespace sentrel::keyring {

platform::KeyringReply carryOut(const platform::KeyringRequest &request);

} // namespace sentrel::keyring
