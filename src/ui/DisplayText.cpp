/*
 * Replaces each UTF-16 unit of category control or format with "?", keeping the others and the
 * text's length.
 */
#include "ui/DisplayText.h"

namespace sentrel::displaytext {

QString printable(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        const QChar::Category category = c.category();
        out.append(category == QChar::Other_Control || category == QChar::Other_Format ? QChar(u'?') : c);
    }
    return out;
}

} // namespace sentrel::displaytext
