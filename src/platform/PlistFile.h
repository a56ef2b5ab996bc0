// Property-list files in their XML form, read into and written from Qt's variant
// dictionaries. Dictionaries, arrays, strings, integers, reals, booleans, dates
// and data round-trip, so keys a reader does not know survive a rewrite.
#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>
#include <sys/types.h>

namespace sentrel::platform {

class PlistFile {
public:
    // The top-level dictionary of the file; nothing when the file is missing,
    // unreadable, not a property list, or its top level is not a dictionary.
    // The binary form is accepted too.
    static std::optional<QVariantMap> read(const QString &path);

    // Writes map as an XML property list, replacing the file atomically with
    // the given mode. False (with *error set when given) when a value has no
    // property-list form or the file cannot be written; the old file then stays.
    static bool write(const QVariantMap &map, const QString &path, mode_t mode = 0600,
                      QString *error = nullptr);

    // The same conversion without a file, for callers that keep the text elsewhere.
    static std::optional<QVariantMap> fromData(const QByteArray &data);
    static std::optional<QByteArray> toXml(const QVariantMap &map, QString *error = nullptr);
};

} // namespace sentrel::platform
