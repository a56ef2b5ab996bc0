// Certificate files are the only copy of the user's key: a new one is written
// beside the old, synced, and renamed over it, so a full disk or a crash halfway
// leaves the previous file usable.
#include "p12_store.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Bundles where storing stopped with the errno of the failing call; written stays 0 for failures
// that happen before any byte is written.
p12_store_result failed(p12_store_stage stage, int errnum, size_t written = 0) {
    return p12_store_result{stage, errnum, written};
}

// Examples: "dir/a.p12" gives "dir", "/a.p12" gives "/", and "a.p12" gives ".". The result is used
// both to place the temporary file and to pick the directory to sync.
std::string directoryOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a symbolic link names, so that renaming replaces it and not the link.
std::string targetOf(const char *path) {
    struct stat st;
    // lstat inspects the link itself. A path that is missing or not a link comes back unchanged.
    // If realpath fails, the link path is kept, and rename would then replace the link.
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char resolved[PATH_MAX];
    return realpath(path, resolved) ? std::string(resolved) : std::string(path);
}

// written is both input and output. It moves forward over partial writes, so on failure the caller
// learns how many bytes landed. EINTR is retried, and a zero-byte write is reported as ENOSPC so
// that errno is meaningful.
bool writeAll(int fd, const unsigned char *bytes, size_t length, size_t *written) {
    while (*written < length) {
        const ssize_t n = write(fd, bytes + *written, length - *written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        *written += static_cast<size_t>(n);
    }
    return true;
}

// rename() without replacing; link() where the file system cannot do that.
int moveIfAbsent(const char *from, const char *to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // Only errors meaning the flag is unsupported fall back to link. EEXIST and every other error
    // return -1 with errno kept.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    // link also fails with EEXIST when the target exists, so the fallback keeps the no-replace
    // rule. A failed unlink afterwards only leaves an extra name for the same file.
    if (link(from, to) != 0) return -1;
    unlink(from);
    return 0;
}

// Makes the completed rename durable. Errors are ignored because the file is already in place.
void syncDirectory(const std::string &dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

} // namespace

extern "C" {

FILE *p12_open(const char *path) {
    FILE *file = fopen(path, "rb");
    if (file) setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

p12_store_result p12_reserve(const char *path, int replace, p12_reservation *r) {
    // fd is set to -1 before anything can fail, so p12_release does nothing after any early
    // return.
    r->fd = -1;
    r->replace = replace;
    const std::string target = replace ? targetOf(path) : std::string(path);
    const std::string dir = directoryOf(target);
    const size_t slash = target.rfind('/');
    // The temporary name is a dot, the target's base name and ".XXXXXX", in the target's own
    // directory. For example, "/d/c.p12" gives "/d/.c.p12.XXXXXX", which keeps the later rename on
    // one file system.
    const std::string temp =
        dir + "/." + target.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
    // The target is shorter than the temporary name, so this one check covers both buffers.
    if (temp.size() >= sizeof r->temp) return failed(P12_STORE_OPEN, ENAMETOOLONG);
    memcpy(r->temp, temp.c_str(), temp.size() + 1);
    memcpy(r->target, target.c_str(), target.size() + 1);
    // mkostemp fills in the X's of r->temp in place.
    r->fd = mkostemp(r->temp, O_CLOEXEC); // mode 0600
    if (r->fd < 0) return failed(P12_STORE_OPEN, errno);
    return p12_store_result{P12_STORE_DONE, 0, 0};
}

void p12_release(p12_reservation *r) {
    if (r->fd < 0) return;
    close(r->fd);
    unlink(r->temp);
    r->fd = -1;
}

p12_store_result p12_commit(p12_reservation *r, const unsigned char *bytes, size_t length) {
    if (r->fd < 0) return failed(P12_STORE_OPEN, EBADF);
    size_t written = 0;
    bool ok = writeAll(r->fd, bytes, length, &written) && fsync(r->fd) == 0;
    int errnum = ok ? 0 : errno;
    // A close error counts only when everything before it succeeded, so the first error is the one
    // reported.
    if (close(r->fd) != 0 && ok) {
        ok = false;
        errnum = errno;
    }
    // Clearing fd here means a later p12_release does nothing; the temporary file has already been
    // moved or is unlinked below.
    r->fd = -1;
    p12_store_stage stage = P12_STORE_WRITE;
    if (ok) {
        ok = (r->replace ? rename(r->temp, r->target) : moveIfAbsent(r->temp, r->target)) == 0;
        errnum = ok ? 0 : errno;
        // EEXIST is told apart only without replace. With replace, rename overwrites, so the stage
        // stays P12_STORE_WRITE.
        if (!ok && !r->replace && errnum == EEXIST) stage = P12_STORE_EXISTS;
    }
    if (!ok) {
        unlink(r->temp);
        return failed(stage, errnum, written);
    }
    syncDirectory(directoryOf(r->target));
    return p12_store_result{P12_STORE_DONE, 0, written};
}

// A reservation failure is returned as it is. Otherwise commit always closes the descriptor and
// either moves the temporary file or unlinks it.
p12_store_result p12_store(const char *path, const unsigned char *bytes, size_t length, int replace) {
    p12_reservation r;
    const p12_store_result reserved = p12_reserve(path, replace, &r);
    if (reserved.stage != P12_STORE_DONE) return reserved;
    return p12_commit(&r, bytes, length);
}

} // extern "C"
