// The log file on disk: appends whole lines to Sentrel.log and rotates it into
// Sentrel.old.log once it has grown past MAX_LOG_FILE_SIZE.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace sentrel {

constexpr std::int32_t MAX_LOG_FILE_SIZE = 10485760;
inline const QString kLogFileName = QStringLiteral("Sentrel.log");
inline const QString kOldLogFileName = QStringLiteral("Sentrel.old.log");

class LogFile {
public:
    // Appends line to Sentrel.log in directory, first rotating a file larger than
    // MAX_LOG_FILE_SIZE. A file it creates is readable by the user alone. Appends
    // from several threads never interleave. Returns whether the line was written.
    static bool append(const QString &directory, const QByteArray &line);
};

} // namespace sentrel
