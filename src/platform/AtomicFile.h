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
bool writeFileAtomically(const QString &path, const QByteArray &contents, mode_t mode,
                         QString *error = nullptr);

} // namespace sentrel::platform
