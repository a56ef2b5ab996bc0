// Making the directories that hold the user's private files, for the agent and
// the tunnel command line alike: the standard library and POSIX only.
#pragma once

#include <string>

namespace sentrel::platform {

// Creates path and its missing parents, each with mode 0700 (private to the user,
// as the XDG base directory rules ask for base directories); directories that
// exist keep their mode. A part of the path that exists but is no directory (or a
// link to one) fails with ENOTDIR. Returns 0 or the errno value; *failedPart, when
// given, receives the part of the path that could not be made.
int makePrivateDirectories(const std::string &path, std::string *failedPart = nullptr);

} // namespace sentrel::platform
