/*
 * Renames an unreadable file to a name beside it, stamped with the current UTC time to the second,
 * that is not yet taken.
 */
#include "platform/CorruptFile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace sentrel::platform {

QString corruptFileName(const QString &file) {
    const QString base = file + QStringLiteral(".corrupt-") +
                         QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString name = base;
    // Takes the first free name of base, base-1, base-2 and so on.
    for (int n = 1; QFileInfo::exists(name); ++n)
        name = base + u'-' + QString::number(n);
    return name;
}

QString moveAsideCorruptFile(const QString &file, QString *error) {
    const QString aside = corruptFileName(file);
    QFile original(file);
    // On failure, a null string and QFile's error text.
    if (!original.rename(aside)) {
        if (error) *error = original.errorString();
        return {};
    }
    return aside;
}

} // namespace sentrel::platform
