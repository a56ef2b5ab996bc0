// The agent's settings store: a JSON file in $XDG_CONFIG_HOME/Sentrel over the
// administrators' read-only /etc/xdg/Sentrel layer, over a volatile layer of
// registered defaults that is never saved. Safe to use from any thread.
#pragma once

#include <QMutex>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

namespace sentrel::platform {

class Settings {
public:
    // The store every part of the agent shares. Its files are found from the
    // XDG variables when it is first used.
    static Settings &standard();

    // A store on explicit files, for tests and tools. systemFile may be empty.
    Settings(const QString &userFile, const QString &systemFile);

    // Absent keys read as 0, false or no value.
    int integerForKey(const QString &key) const;
    bool boolForKey(const QString &key) const;
    QString stringForKey(const QString &key) const;  // null QString when absent or not a string
    QVariant objectForKey(const QString &key) const; // invalid QVariant when absent
    QVariantList arrayForKey(const QString &key) const;
    QVariantMap dictionaryForKey(const QString &key) const;

    void setInteger(int value, const QString &key);
    void setBool(bool value, const QString &key);
    void setObject(const QVariant &value, const QString &key);
    void removeObjectForKey(const QString &key);

    // The volatile fallback layer; replaces the previously registered values key by key.
    void registerDefaults(const QVariantMap &defaults);

    // Writes the user layer to its file atomically. Returns false (and logs) on failure.
    bool synchronize();

    QString userFile() const;

private:
    void load();

    mutable QMutex mutex_;
    QString userFile_;
    QString systemFile_;
    QVariantMap user_;
    QVariantMap system_;
    QVariantMap defaults_;
};

}  // namespace sentrel::platform
