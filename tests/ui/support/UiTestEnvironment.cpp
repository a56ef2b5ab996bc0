/*
 * Gives the agent's data directory under the XDG data home, and walks a window's widgets for the
 * accessible-name and Tab-order checks that the window tests share.
 */
#include "UiTestEnvironment.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>

#include <cstdlib>

namespace uitest {

// With XDG_DATA_HOME unset, getenv yields null and the result is just "/Sentrel".
QString applicationSupportDirectory() {
    return QString::fromLocal8Bit(getenv("XDG_DATA_HOME")) + QStringLiteral("/Sentrel");
}

QStringList controlsWithoutAccessibleName(QWidget *window) {
    QStringList missing;
    for (QWidget *w : window->findChildren<QWidget *>()) {
        // Labels are handled here and skipped afterwards, so a label whose text is empty is never
        // reported.
        if (auto *label = qobject_cast<QLabel *>(w)) {
            // A label is read by its text; a name of its own would replace it.
            if (!label->text().isEmpty() && !label->accessibleName().isEmpty() &&
                label->accessibleName() != label->text())
                missing << w->objectName();
            continue;
        }
        const bool control = qobject_cast<QLineEdit *>(w) || qobject_cast<QAbstractButton *>(w) ||
                             qobject_cast<QProgressBar *>(w);
        if (control && w->accessibleName().isEmpty()) missing << w->objectName();
    }
    return missing;
}

// Goes once around the focus chain starting after w. It returns null when no other widget takes
// Tab focus, is enabled and is visible within w's window.
QWidget *nextTabStop(QWidget *w) {
    for (QWidget *next = w->nextInFocusChain(); next != w; next = next->nextInFocusChain())
        if ((next->focusPolicy() & Qt::TabFocus) && next->isEnabled() && next->isVisibleTo(w->window()))
            return next;
    return nullptr;
}

} // namespace uitest
