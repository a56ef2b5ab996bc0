#include "platform/posix/PrivateDirectories.h"

#include <sys/stat.h>

#include <cerrno>

namespace sentrel::platform {

int makePrivateDirectories(const std::string &path, std::string *failedPart) {
    if (path.empty()) return ENOENT;
    for (size_t end = 1; end <= path.size(); ++end) {
        if (end < path.size() && path[end] != '/') continue;
        if (path[end - 1] == '/') continue; // "a//b" and a trailing "/"
        const std::string part = path.substr(0, end);
        int error = ::mkdir(part.c_str(), 0700) == 0 ? 0 : errno;
        if (error == EEXIST) {
            // mkdir says EEXIST for a file or a dangling link too.
            struct stat info {};
            error = ::stat(part.c_str(), &info) != 0 ? errno : S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
        }
        if (error != 0) {
            if (failedPart) *failedPart = part;
            return error;
        }
    }
    return 0;
}

} // namespace sentrel::platform
