/*
 * Converts between property-list files, parsed and written with libplist, and Qt variant maps.
 * Reading caps the size, requires a dictionary at the root and converts nodes recursively through
 * toVariant and dictToMap. Writing converts recursively through fromVariant and mapToDict, failing
 * with an error that names the offending key for any value type with no plist form. It then
 * serialises the tree as XML and hands the text and mode to writeFileAtomically. PlistPtr owns
 * each libplist tree, so early returns free partially built nodes.
 */
#include "platform/PlistFile.h"

#include "platform/AtomicFile.h"

#include <QDateTime>
#include <QFile>

#include <plist/plist.h>

#include <memory>

namespace sentrel::platform {

namespace {

// Property-list dates count seconds from 2001-01-01 00:00:00 UTC.
constexpr qint64 kPlistEpochOffset = 978307200;

// A database or settings file is a few kilobytes; anything far larger is not
// one of ours and is refused rather than parsed into memory.
constexpr qint64 kMaxFileSize = 16 * 1024 * 1024;

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

QVariant toVariant(plist_t node);

QVariantMap dictToMap(plist_t dict) {
    QVariantMap map;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    for (;;) {
        char *key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, it, &key, &value);
        // A null value marks the end of the iteration; the key from that last step is still freed.
        if (!value) {
            free(key);
            break;
        }
        map.insert(QString::fromUtf8(key), toVariant(value));
        free(key);
    }
    free(it);
    return map;
}

QVariant toVariant(plist_t node) {
    switch (plist_get_node_type(node)) {
    case PLIST_DICT:
        return dictToMap(node);
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i)
            list.append(toVariant(plist_array_get_item(node, i)));
        return list;
    }
    case PLIST_STRING: {
        // libplist's copying getter asserts (aborts) on a string with a NUL
        // byte inside, which a damaged file can hold; the text ends there, as
        // it would when written back.
        uint64_t length = 0;
        const char *s = plist_get_string_ptr(node, &length);
        if (s == nullptr) return QString();
        // qstrnlen stops at the first NUL within length: a stored "ab\0cd" of length 5 yields
        // "ab".
        return QString::fromUtf8(s, static_cast<qsizetype>(qstrnlen(s, static_cast<uint>(length))));
    }
    case PLIST_KEY: {
        char *s = nullptr;
        plist_get_string_val(node, &s);
        QString text = QString::fromUtf8(s);
        free(s);
        return text;
    }
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return bool(b);
    }
    case PLIST_UINT: {
        // The library keeps signed XML integers in the same 64 bits.
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        // Casting back to signed restores negatives: -5 is stored as 0xFFFFFFFFFFFFFFFB and read
        // as -5.
        return qlonglong(static_cast<int64_t>(v));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return d;
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // The epoch offset is qint64, so the sum is computed in 64 bits: sec=1, usec=500000 gives
        // (978307200+1)*1000+500 = 978307201500 ms since the Unix epoch.
        const qint64 ms = (kPlistEpochOffset + sec) * 1000 + usec / 1000;
        return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    }
    case PLIST_DATA: {
        char *data = nullptr;
        uint64_t len = 0;
        plist_get_data_val(node, &data, &len);
        QByteArray bytes(data, static_cast<qsizetype>(len));
        free(data);
        return bytes;
    }
    case PLIST_UID: {
        uint64_t v = 0;
        plist_get_uid_val(node, &v);
        // fromVariant has no UID case, so a UID read here is written back as an ordinary integer.
        return qulonglong(v);
    }
    default:
        return {};
    }
}

plist_t fromVariant(const QVariant &value, QString *error);

plist_t mapToDict(const QVariantMap &map, QString *error) {
    PlistPtr dict(plist_new_dict());
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        plist_t item = fromVariant(it.value(), error);
        if (!item) {
            // Nested failures build a key path from the inside out, for example key "a": key "b":
            // followed by the type message.
            if (error) *error = QStringLiteral("key \"%1\": %2").arg(it.key(), *error);
            return nullptr;
        }
        // The dictionary takes over the item, so only the dictionary itself needs PlistPtr's
        // protection.
        plist_dict_set_item(dict.get(), it.key().toUtf8().constData(), item);
    }
    return dict.release();
}

plist_t fromVariant(const QVariant &value, QString *error) {
    switch (value.typeId()) {
    case QMetaType::QVariantMap:
        return mapToDict(value.toMap(), error);
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        PlistPtr array(plist_new_array());
        for (const QVariant &v : value.toList()) {
            plist_t item = fromVariant(v, error);
            // On failure, the PlistPtr frees the array together with the items already appended.
            if (!item) return nullptr;
            plist_array_append_item(array.get(), item);
        }
        return array.release();
    }
    case QMetaType::QString:
        return plist_new_string(value.toString().toUtf8().constData());
    case QMetaType::Bool:
        return plist_new_bool(value.toBool());
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
        // Negative values are stored as their two's-complement bits, which toVariant turns back
        // into the same negative number.
        return plist_new_uint(static_cast<uint64_t>(value.toLongLong()));
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        return plist_new_uint(value.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return plist_new_real(value.toDouble());
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return plist_new_data(bytes.constData(), static_cast<uint64_t>(bytes.size()));
    }
    case QMetaType::QDateTime: {
        const qint64 ms = value.toDateTime().toMSecsSinceEpoch() - kPlistEpochOffset * 1000;
        // Floor division keeps the microseconds non-negative: ms=-1500 gives sec=-2 and
        // usec=(−1500+2000)*1000=500000.
        const qint64 sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
        return plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>((ms - sec * 1000) * 1000));
    }
    default:
        if (error)
            *error = QStringLiteral("a value of type %1 has no property-list form").arg(value.typeName());
        return nullptr;
    }
}

} // namespace

std::optional<QVariantMap> PlistFile::fromData(const QByteArray &data) {
    // The size check comes before parsing, and it also keeps the uint32_t cast below in range; an
    // empty buffer is rejected rather than parsed.
    if (data.isEmpty() || data.size() > kMaxFileSize) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(data.constData(), static_cast<uint32_t>(data.size()), &root);
    // A parse failure leaves root null.
    if (!root) return std::nullopt;
    PlistPtr owner(root);
    // Only a dictionary root maps onto QVariantMap; an array or scalar root is refused.
    if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    return dictToMap(root);
}

std::optional<QVariantMap> PlistFile::read(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // Checked before readAll so an oversized file is never loaded; fromData re-checks the size and
    // catches empty files.
    if (file.size() > kMaxFileSize) return std::nullopt;
    return fromData(file.readAll());
}

std::optional<QByteArray> PlistFile::toXml(const QVariantMap &map, QString *error) {
    PlistPtr root(mapToDict(map, error));
    if (!root) return std::nullopt;
    char *xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    if (!xml) {
        if (error) *error = QStringLiteral("the property list could not be written as XML");
        return std::nullopt;
    }
    QByteArray text(xml, static_cast<qsizetype>(length));
    // The buffer comes from libplist's serialiser, so it is released with libplist's matching free
    // function once copied.
    plist_to_xml_free(xml);
    return text;
}

bool PlistFile::write(const QVariantMap &map, const QString &path, mode_t mode, QString *error) {
    const std::optional<QByteArray> xml = toXml(map, error);
    // Conversion errors have already filled *error, so no file is touched when the map cannot be
    // represented.
    if (!xml) return false;
    return writeFileAtomically(path, *xml, mode, error);
}

} // namespace sentrel::platform
