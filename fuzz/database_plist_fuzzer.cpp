// Feeds arbitrary bytes to the fingerprint database's loader as the contents of
// Database.plist. Whatever loads must survive a save and a reload unchanged
// (the database keeps keys it does not know), and whatever does not load must
// leave an empty database, the bad file moved aside rather than overwritten.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine/DBManager.h"
#include "platform/PlistFile.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

QTemporaryDir *scratch() {
    static std::unique_ptr<QTemporaryDir> dir = [] {
        auto d = std::make_unique<QTemporaryDir>();
        check(d->isValid());
        return d;
    }();
    return dir.get();
}

void writeFile(const QString &path, const uint8_t *data, size_t size) {
    QFile file(path);
    check(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    check(file.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size)) ==
          static_cast<qint64>(size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));

    // The conversion itself: a dictionary that reads writes back to text that
    // reads into the same dictionary.
    if (const auto map = sentrel::platform::PlistFile::fromData(bytes)) {
        if (const auto xml = sentrel::platform::PlistFile::toXml(*map)) {
            const auto again = sentrel::platform::PlistFile::fromData(*xml);
            check(again.has_value() && *again == *map);
        }
    }

    // The database over a directory of its own that holds just this file.
    const QString dir = scratch()->path();
    QDir(dir).removeRecursively();
    check(QDir().mkpath(dir));
    const QString file = dir + QStringLiteral("/Database.plist");
    writeFile(file, data, size);
    QVariantMap loaded;
    {
        sentrel::DBManager db(dir);
        loaded = db.data();
        if (!QFile::exists(file)) {
            // Moved aside: the bytes are still there under another name.
            check(QDir(dir).entryList(QDir::Files).size() == 1);
            return 0;
        }
        db.cnForHost(QStringLiteral("pdp.example.com"));
        db.fingerprintForCN(QStringLiteral("pdp"));
        check(db.saveDatabase());
    }
    sentrel::DBManager reread(dir);
    check(reread.data() == loaded);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    // The log and the settings it reads go to a directory of the run's own,
    // never to the user's.
    static char home[] = "/tmp/sentrel-fuzz-XXXXXX";
    check(mkdtemp(home) != nullptr);
    setenv("XDG_CONFIG_HOME", home, 1);
    setenv("XDG_DATA_HOME", home, 1);
    setenv("XDG_CONFIG_DIRS", home, 1);
    static QCoreApplication app(*argc, *argv);
    return 0;
}
