/*
 * Finds, adds, corrects and removes the agent's XDG autostart entry through the platform
 * login-item functions, which read and write the whole item list as QVariantMaps.
 * registerLoginItemForBasename first finds a matching entry with loginItemForBasename, then asks
 * programToRegister what the entry ought to start. With no entry it adds that program. With an
 * entry of the agent's own name whose program fails startsProgramOthersCannotReplace, it rewrites
 * that entry or removes it. The only state is the list the platform keeps, which is read again on
 * each call.
 */
#include "ui/LoginItemRegistration.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStandardPaths>

#include "log/DebuggingMessages.h"
#include "platform/LoginItems.h"
#include "platform/SettingsKeys.h"

namespace sentrel {

QString LoginItemRegistration::appBasename() {
    return QStringLiteral("sentrel");
}

// Without a QCoreApplication instance applicationFilePath cannot be asked, so the kernel's link to
// the running executable is resolved instead; a link that cannot be resolved gives an empty
// string.
QString LoginItemRegistration::appFullPath() {
    if (QCoreApplication::instance()) return QCoreApplication::applicationFilePath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

QVariantList LoginItemRegistration::loginItems() {
    return platform::readLoginItems();
}

// An item matches on its program's file name, on a path ending in basename, or on equality with a
// non-empty fullPath; e.g. an entry whose path is just "sentrel" matches because its file name is
// that name. Items with no path are skipped.
QVariantMap LoginItemRegistration::loginItemForBasename(const QString &basename, const QString &fullPath) {
    for (const QVariant &value : loginItems()) {
        const QVariantMap item = value.toMap();
        const QString path = item.value(kPathKey).toString();
        if (path.isEmpty()) continue;
        if (QFileInfo(path).fileName() == basename || path.endsWith(basename) ||
            (!fullPath.isEmpty() && path == fullPath))
            return item;
    }
    return {};
}

// Worked case: PATH finds /usr/bin/sentrel, which passes the check and resolves to the same file
// as fullPath, so the bare name is returned. Run from a copy the check rejects, the call logs why
// and returns the /usr/bin path; with no acceptable copy at all it returns empty.
QString LoginItemRegistration::programToRegister(const QString &basename, const QString &fullPath) {
    const QString onPath = QStandardPaths::findExecutable(basename);
    const bool installed = !onPath.isEmpty() && platform::isProgramOthersCannotReplace(onPath);
    if (installed && QFileInfo(onPath).canonicalFilePath() == QFileInfo(fullPath).canonicalFilePath())
        return basename;
    QString why;
    if (platform::isProgramOthersCannotReplace(fullPath, &why)) return fullPath;
    SENTREL_LOG("%s cannot be started at login: %s", qUtf8Printable(fullPath), qUtf8Printable(why));
    return installed ? onPath : QString();
}

// A slash marks a path, which is checked as it stands; a bare name is first resolved through PATH,
// as a launcher would, and a name that is not found fails with the reason set.
bool LoginItemRegistration::startsProgramOthersCannotReplace(const QString &program, QString *why) {
    if (program.contains(u'/')) return platform::isProgramOthersCannotReplace(program, why);
    const QString found = QStandardPaths::findExecutable(program);
    if (found.isEmpty()) {
        if (why) *why = QStringLiteral("%1 is not found in PATH").arg(program);
        return false;
    }
    return platform::isProgramOthersCannotReplace(found, why);
}

void LoginItemRegistration::registerLoginItemForBasename(const QString &basename, const QString &fullPath) {
    const QVariantMap item = loginItemForBasename(basename, fullPath);
    const QString program = programToRegister(basename, fullPath);
    if (item.isEmpty()) {
        if (program.isEmpty()) {
            SENTREL_LOG("not adding %s to login items: no copy of it that other users cannot replace",
                        qUtf8Printable(basename));
            return;
        }
        SENTREL_LOG("adding %s to login items", qUtf8Printable(basename));
        addAppAsLoginItem(program);
        return;
    }
    const QString current = item.value(kPathKey).toString();
    QString why;
    // Only an entry that starts a program of the agent's own name is the
    // agent's to correct; another program's entry is its owner's business.
    if (QFileInfo(current).fileName() != basename || startsProgramOthersCannotReplace(current, &why)) {
        SENTREL_LOG("%s is already in the login items", qUtf8Printable(basename));
        return;
    }
    // why is filled by now, because the condition above only falls through after
    // startsProgramOthersCannotReplace has run and failed.
    const QString file = item.value(platform::kLoginItemFile).toString();
    if (program.isEmpty()) {
        SENTREL_LOG("removing the login item %s: %s", qUtf8Printable(file), qUtf8Printable(why));
        QVariantList items = loginItems();
        // removeAll drops every item equal to the matched map, and the whole list is written back.
        items.removeAll(item);
        setLoginItems(items);
        return;
    }
    SENTREL_LOG("correcting the login item %s: %s; it now starts %s", qUtf8Printable(file),
                qUtf8Printable(why), qUtf8Printable(program));
    QString error;
    if (!platform::setLoginItemProgram(file, program, &error))
        SENTREL_LOG("Unable to correct the login item: %s", qUtf8Printable(error));
}

void LoginItemRegistration::addAppAsLoginItem(const QString &fullPath) {
    QString error;
    if (!platform::addLoginItem(fullPath, &error))
        SENTREL_LOG("Unable to add the login item: %s", qUtf8Printable(error));
}

void LoginItemRegistration::unregisterLoginItemForBasename(const QString &basename) {
    // Called without fullPath, so only the name rules of loginItemForBasename pick the entry to
    // remove.
    const QVariantMap match = loginItemForBasename(basename);
    if (match.isEmpty()) {
        SENTREL_LOG("%s is not in the login items", qUtf8Printable(basename));
        return;
    }
    QVariantList items = loginItems();
    SENTREL_LOG("removing %s from login items", qUtf8Printable(basename));
    items.removeAll(match);
    SENTREL_LOG("saving changes to login items");
    setLoginItems(items);
}

void LoginItemRegistration::setLoginItems(const QVariantList &items) {
    platform::writeLoginItems(items);
}

} // namespace sentrel
