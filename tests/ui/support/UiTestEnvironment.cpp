#include "UiTestEnvironment.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QProgressBar>

#include <cstdlib>

namespace uitest {

QString applicationSupportDirectory() {
    return QString::fromLocal8Bit(getenv("XDG_DATA_HOME")) + QStringLiteral("/Sentrel");
}

QStringList controlsWithoutAccessibleName(QWidget *window) {
    QStringList missing;
    for (QWidget *w : window->findChildren<QWidget *>()) {
        const bool control = qobject_cast<QLineEdit *>(w) || qobject_cast<QAbstractButton *>(w) ||
                             qobject_cast<QProgressBar *>(w) ||
                             w->objectName().endsWith(QLatin1String("Field"));
        if (control && w->accessibleName().isEmpty()) missing << w->objectName();
    }
    return missing;
}

QWidget *nextTabStop(QWidget *w) {
    for (QWidget *next = w->nextInFocusChain(); next != w; next = next->nextInFocusChain())
        if ((next->focusPolicy() & Qt::TabFocus) && next->isEnabled() && next->isVisibleTo(w->window()))
            return next;
    return nullptr;
}

} // namespace uitest
