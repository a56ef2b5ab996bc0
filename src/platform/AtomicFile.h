// Whole-file replacement that never leaves a half-written file behind: the new
// contents go to a temporary file in the same directory, which is synced and then
// renamed over the target.
#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace sentrel::platform {

// Replaces the file at path with contents, created with the given mode (the
// umask does not widen or narrow it). On failure the old file is untouched, the
// temporary file is removed, false is returned and *error (when given) says why.
// A path that is a symbolic link is written through: the file it leads to is
// replaced (atomically, next to itself) and the link stays a link.
bool writeFileAtomically(const QString &path, const QByteArray &contents, mode_t mode,
                         QString *error = nullptr);

// The file a path leads to once every symbolic link on the way is followed
// (the path itself when it is none); empty for a loop of links.
QString resolveSymbolicLinks(const QString &path);

// What tells whether a file changed on disk without reading it: its identity,
// size and times, through symbolic links. Another program's atomic write
// changes the inode; an edit in place changes the times.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedNs = 0;
    long long changedNs = 0;
    bool operator==(const FileStamp &) const = default;
};
FileStamp fileStamp(const QString &path);

} // namespace sentrel::platform
