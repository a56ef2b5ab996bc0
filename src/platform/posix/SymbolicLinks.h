// Following a chain of symbolic links to the file it ends at, for the agent's and
// the tunnel command line's atomic writers: the standard library and POSIX only.
#pragma once

#include <string>

namespace sentrel::platform {

// The path a chain of symbolic links starting at path ends at (it need not exist
// yet), so that a writer replaces the file the links name and the links stay.
// path itself when it is no link; empty when the chain is longer than the kernel
// follows in one lookup (a loop).
std::string symbolicLinkTarget(const std::string &path);

} // namespace sentrel::platform
