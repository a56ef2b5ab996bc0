// Moving a file that cannot be read aside, so that a program that starts over
// from empty never writes over what the user may still want to repair.
#pragma once

#include <QString>

namespace sentrel::platform {

// What was wrong with a file of the user's when it was loaded, so that a front
// end can tell the user.
struct FileLoadProblem {
    QString file;
    QString error;
    QString movedTo; // where the file was moved; empty when it was left as it is
};

// "<file>.corrupt-<UTC time>", with "-<n>" added until the name is free.
QString corruptFileName(const QString &file);

// Renames file to its corrupt name. The new path, or a null string (and *error
// set when given) when the rename failed.
QString moveAsideCorruptFile(const QString &file, QString *error = nullptr);

} // namespace sentrel::platform
