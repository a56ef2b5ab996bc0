// Secrets and user names for the wrapper: from a file the user named, else
// asked on the terminal. Secrets are handed to the wrapper (which keeps its own
// wiped copy) and wiped here at once.
#pragma once

#include <string>

#include "SecretBuffer.h"
#include "TerminalPrompt.h"
#include "TunnelHost.h"

namespace tunnelcli {

// A secret from file when one is named, else asked without echo. what names it
// in messages ("the password"); fileOption is the option that reads it from a
// file. kExitOk or the exit code to end with.
int obtainSecret(const std::string &file, const std::string &prompt, const std::string &what,
                 const std::string &fileOption, SecretBuffer *secret);

// Whether secret files that other users can read are refused (true) or used
// with a warning; set once from --strict-secret-files.
void setStrictSecretFiles(bool strict);

// The exit code for a question that got no answer, after saying why.
int unansweredExit(TerminalPrompt::Answer answer, const std::string &what, const std::string &instead);

// The credentials that the login method of --auth reads from the wrapper.
int provideLoginCredentials(TunnelHost &host);

} // namespace tunnelcli
