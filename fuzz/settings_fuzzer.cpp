// Feeds arbitrary bytes to the settings loader as the user's settings file and
// as the administrators' one. A user file that loads survives a change and a
// save with every other key as it was; one that does not load is moved aside,
// never overwritten; the read-only layer is never moved or written.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/Settings.h"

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

void writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    check(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    check(file.write(bytes) == bytes.size());
}

QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const QStringList kKeys = {QStringLiteral("Server Mode"),   QStringLiteral("Log Mode"),
                           QStringLiteral("Advanced Mode"), QStringLiteral("DefaultUserName"),
                           QStringLiteral("PDPRuleBase"),   QStringLiteral("Log Directory")};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const QString dir = scratch()->path();
    QDir(dir).removeRecursively();
    check(QDir().mkpath(dir));
    const QString user = dir + QStringLiteral("/settings.json");
    const QString system = dir + QStringLiteral("/system.json");
    writeFile(user, bytes);
    writeFile(system, bytes);
    // The read-only layer alone: read, never moved, never written.
    {
        sentrel::platform::Settings settings(dir + QStringLiteral("/none.json"), system);
        for (const QString &key : kKeys) {
            settings.integerForKey(key);
            settings.boolForKey(key);
            settings.stringForKey(key);
            settings.arrayForKey(key);
            settings.dictionaryForKey(key);
        }
    }
    check(readFile(system) == bytes);

    // The user layer: what it held before a change and a save, it holds after.
    QVariantMap before;
    {
        sentrel::platform::Settings settings(user, QString());
        for (const QString &key : kKeys)
            before.insert(key, settings.objectForKey(key));
        // A file that did not load went aside whole.
        if (!QFile::exists(user)) check(QDir(dir).entryList(QDir::Files).size() == 2);
        settings.setInteger(7, QStringLiteral("Fuzz Key"));
        check(settings.synchronize());
    }
    sentrel::platform::Settings reread(user, QString());
    check(reread.integerForKey(QStringLiteral("Fuzz Key")) == 7);
    for (const QString &key : kKeys)
        check(reread.objectForKey(key) == before.value(key));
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
