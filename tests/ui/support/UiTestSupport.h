// Helpers of the window tests: a settings store on a private file, finding a
// window's controls by their object names, and letting controllers that close
// themselves finish going away.
#pragma once

#include "platform/NotificationCenter.h"
#include "platform/Settings.h"

#include <TestSupport.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QVariant>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace uitest {

// A settings store of the test's own, on a file in a temporary directory.
struct TestSettings {
    testsupport::TempDir dir;
    sentrel::platform::Settings settings{QString::fromStdString(dir.file("settings.json")), QString()};
};

// The widget through which an XEmbed tray shows Qt's status icon; shown says
// whether it must be mapped right now (the tray unmaps and maps it again as it
// lays out its icons).
inline QWidget *trayIconWidget(bool shown = true) {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qstrcmp(w->metaObject()->className(), "QSystemTrayIconSys") == 0 && (!shown || w->isVisible()))
            return w;
    return nullptr;
}

template <typename T> T *child(QWidget *window, const char *name) {
    T *widget = window->findChild<T *>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << "no control " << name;
    return widget;
}

// Clicks a button with the mouse. Check boxes and radio buttons react only on
// their indicator and label, so they are clicked at the indicator.
inline void click(QWidget *window, const char *name) {
    QAbstractButton *button = child<QAbstractButton>(window, name);
    if (!button) return;
    if (button->isCheckable() && !qobject_cast<QPushButton *>(button))
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
    else
        QTest::mouseClick(button, Qt::LeftButton);
}

// Replaces a field's text as a user would: select all, type.
inline void type(QWidget *window, const char *name, const QString &text) {
    QLineEdit *field = child<QLineEdit>(window, name);
    if (!field) return;
    field->selectAll();
    field->del();
    QTest::keyClicks(field, text);
}

inline void selectRow(QWidget *window, const char *table, int row) {
    QTableView *view = child<QTableView>(window, table);
    if (view) view->selectRow(row);
}

// Runs the deletions that closed controllers asked for.
inline void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// Everything posted under one notification name while the object lives.
class NotificationRecorder {
public:
    explicit NotificationRecorder(const QString &name)
        : observer_(name, [this](const QVariant &object) { objects.append(object); }) {}
    QList<QVariant> objects;

private:
    sentrel::platform::ScopedObserver observer_;
};

// Answers the next modal dialog (an alert) with the given action once it is up.
inline void whenModalOpens(std::function<void(QWidget *)> action) {
    auto check = std::make_shared<std::function<void()>>();
    *check = [action, check] {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal && modal->isVisible()) {
            *check = {}; // the running copy lives on in the timer; the cycle ends here
            action(modal);
            return;
        }
        QTimer::singleShot(10, *check);
    };
    QTimer::singleShot(0, *check);
}

} // namespace uitest

inline void PrintTo(const QString &text, std::ostream *os) {
    *os << '"' << text.toStdString() << '"';
}
