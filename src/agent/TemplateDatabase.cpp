/*
 * Copies an installed template database into the user's application-support directory at most
 * once. installIfMissing finds or creates that directory and stops if the database file already
 * exists. Otherwise it hands copy a source, either the caller's or the one locate() finds. copy
 * never overwrites a file and removes a partial target.
 */
#include "agent/TemplateDatabase.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "log/DebuggingMessages.h"
#include "platform/Directories.h"
#include "platform/SettingsKeys.h"

namespace sentrel {

namespace {

const QString kDataSubdirectory = QStringLiteral("sentrel");

} // namespace

QString TemplateDatabase::locate() {
    // The installed-tree path: a program in /opt/x/bin gives /opt/x/share/sentrel/ plus the file
    // name once cleanPath resolves the "..".
    const QString besideProgram = QDir(QCoreApplication::applicationDirPath())
                                      .absoluteFilePath(QStringLiteral("../share/") + kDataSubdirectory +
                                                        QLatin1Char('/') + kDatabaseFile);
    if (QFileInfo(besideProgram).isFile()) return QDir::cleanPath(besideProgram);
    // QStandardPaths::locate returns an empty string when no data directory holds the file.
    return QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                  kDataSubdirectory + QLatin1Char('/') + kDatabaseFile);
}

bool TemplateDatabase::copy(const QString &source, const QString &target, QString *problem) {
    // An empty source is what locate() gives when nothing is installed.
    if (source.isEmpty()) {
        *problem = QStringLiteral("No template %1 is installed").arg(kDatabaseFile);
        return false;
    }
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        *problem = QStringLiteral("%1: %2").arg(source, in.errorString());
        return false;
    }
    // NewOnly: an existing database, even one that appeared a moment ago, is
    // never overwritten.
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        *problem = QStringLiteral("%1: %2").arg(target, out.errorString());
        return false;
    }
    const QByteArray contents = in.readAll();
    // A failed read, a short write or a failed flush removes the partial target, so that the
    // existence check lets the next launch try again.
    if (in.error() != QFileDevice::NoError || out.write(contents) != contents.size() || !out.flush()) {
        *problem = QStringLiteral("%1: %2").arg(target, out.errorString());
        out.remove();
        return false;
    }
    return true;
}

void TemplateDatabase::installIfMissing(const QString &source) {
    platform::DirectoryError error;
    const QString dir = platform::findOrCreateDirectory(platform::kApplicationSupportDirectory,
                                                        platform::kUserDomainMask, ApplicationName, &error);
    if (dir.isEmpty()) {
        SENTREL_LOG("Unable to find or create application support directory:\n%s",
                    qUtf8Printable(error.description));
        return;
    }
    const QString target = dir + QLatin1Char('/') + kDatabaseFile;
    // Any existing file counts as the user's database and is left as it is.
    if (QFileInfo::exists(target)) return;
    QString problem;
    // Only a null source falls back to locate(); an empty, non-null source goes to copy and fails
    // there.
    if (!copy(source.isNull() ? locate() : source, target, &problem))
        SENTREL_LOG("Unable to copy db file:\n%s", qUtf8Printable(problem));
}

} // namespace sentrel
