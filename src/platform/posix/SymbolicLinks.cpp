/*
 * Follows a chain of symbolic links by hand, one lstat and one readlink per step, and returns the
 * path the chain ends at, whether or not that path exists yet.
 */
#include "platform/posix/SymbolicLinks.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace sentrel::platform {

std::string symbolicLinkTarget(const std::string &path) {
    // The kernel's own bound on links followed in one lookup.
    constexpr int kMostLinks = 40;
    std::string current = path;
    for (int links = 0; links <= kMostLinks; ++links) {
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return current;
        char target[PATH_MAX];
        const ssize_t length = ::readlink(current.c_str(), target, sizeof target - 1);
        if (length <= 0) return current;
        const std::string next(target, static_cast<size_t>(length));
        // An absolute target replaces the whole path; a relative one is joined to the link's
        // directory, so /d/l pointing to x/y continues at /d/x/y.
        if (next[0] == '/') {
            current = next;
            continue;
        }
        const size_t slash = current.rfind('/');
        current = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + next;
    }
    // More links than the bound are treated as a loop.
    return std::string();
}

} // namespace sentrel::platform
