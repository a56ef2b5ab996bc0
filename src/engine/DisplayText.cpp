/*
 * Wraps trust::printable for QString, converting through a UTF-8 std::string.
 */
#include "engine/DisplayText.h"

#include "trust/PrintableText.h"

namespace sentrel {

QString printable(const QString &text) {
    return QString::fromStdString(trust::printable(text.toStdString()));
}

} // namespace sentrel
