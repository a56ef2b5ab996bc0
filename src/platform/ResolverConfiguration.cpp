/*
 * Reads search and domain entries from a resolv.conf-style file whose path is process-wide and
 * guarded by a mutex; every query rereads the file, so a changed path or file takes effect at the
 * next call.
 */
#include "platform/ResolverConfiguration.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>

namespace sentrel::platform {

namespace {

const QString kDefaultPath = QStringLiteral("/etc/resolv.conf");

QMutex g_pathMutex;
// Empty means the default; setPath writes it and path() reads it, both under g_pathMutex.
QString g_path;

// The entries of the last line that starts with keyword. The resolver reads
// lines that begin with '#' or ';' as comments, and so do we.
QStringList lastEntries(const QString &file, QLatin1StringView keyword) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    QStringList entries;
    while (!in.atEnd()) {
        const QString line = QString::fromUtf8(in.readLine());
        if (line.startsWith(u'#') || line.startsWith(u';')) continue;
        QStringList words = line.simplified().split(u' ', Qt::SkipEmptyParts);
        if (words.isEmpty() || words.first() != keyword) continue;
        words.removeFirst();
        // Each matching line replaces the earlier entries, so "search a" then "search b c" yields
        // b and c.
        entries = words;
    }
    return entries;
}

} // namespace

QString ResolverConfiguration::path() {
    QMutexLocker lock(&g_pathMutex);
    return g_path.isEmpty() ? kDefaultPath : g_path;
}

void ResolverConfiguration::setPath(const QString &path) {
    QMutexLocker lock(&g_pathMutex);
    g_path = path;
}

QStringList ResolverConfiguration::searchDomains() {
    return lastEntries(path(), QLatin1StringView("search"));
}

QString ResolverConfiguration::domainName() {
    const QStringList entries = lastEntries(path(), QLatin1StringView("domain"));
    return entries.isEmpty() ? QString() : entries.first();
}

QString ResolverConfiguration::dnsDomain() {
    const QStringList search = searchDomains();
    // A search line wins over a domain line even when the domain line comes later in the file.
    if (!search.isEmpty()) return search.first();
    return domainName();
}

} // namespace sentrel::platform
