#include "UiTestEnvironment.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QProgressBar>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "TestSupport.h"

namespace uitest {

namespace {
std::unique_ptr<testsupport::TempDir> g_root;
}

void usePrivateXdgDirectories() {
    g_root = std::make_unique<testsupport::TempDir>();
    const std::string root = g_root->path();
    for (const char *sub : {"/config", "/data", "/home", "/runtime"})
        mkdir((root + sub).c_str(), 0700);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root + "/config-system").c_str(), 1);
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
}

QString applicationSupportDirectory() {
    return QString::fromLocal8Bit(getenv("XDG_DATA_HOME")) + QStringLiteral("/Sentrel");
}

int runAllTests(int argc, char **argv) {
    if (getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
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
