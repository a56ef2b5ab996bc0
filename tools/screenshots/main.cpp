// sentrel-screenshots OUTPUT_DIR: the status menu in each state, next to its
// icon in the tray, and each dialog, saved as PNG files for the documentation.
// Runs the real controller and windows; the engine is never started.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QToolTip>

#include <cstdio>
#include <memory>

#include "ccc/ccc.h"
#include "engine/Engine.h"
#include "engine/EngineConstants.h"
#include "engine/TrustQuestion.h"
#include "ui/AboutController.h"
#include "ui/FingerprintController.h"
#include "ui/NACMenuController.h"
#include "ui/PasswordAuthController.h"

using namespace sentrel;

namespace {

// Host name used as the engine's server, the failure's host and the fingerprint dialogs' cn.
const QString kCn = QStringLiteral("pdp.corp.example");
// Fingerprint text shown in the first-contact and changed fingerprint dialogs.
const QString kWords = QStringLiteral("ROME SLED TOGO HURL BIAS FLOG OAT SAC JAM DRAB LENT BERG");

// The tray icon appears on screen as a visible top-level widget of Qt's class QSystemTrayIconSys.
// Its geometry is how the shots find the icon. This returns nullptr until the tray has shown it.
QWidget *trayIconWidget() {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qstrcmp(w->metaObject()->className(), "QSystemTrayIconSys") == 0 && w->isVisible()) return w;
    return nullptr;
}

// Writes dir/name.png and prints the path on stdout. A null pixmap, as a failed grab gives, counts
// as a failure like a failed write, and is reported on stderr.
bool save(const QPixmap &pixmap, const QString &dir, const QString &name) {
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    if (pixmap.isNull() || !pixmap.save(path)) {
        std::fprintf(stderr, "sentrel-screenshots: could not save %s\n", qUtf8Printable(path));
        return false;
    }
    std::printf("%s\n", qUtf8Printable(path));
    return true;
}

// The window as drawn, after the window system has shown it.
bool shoot(QWidget *window, const QString &dir, const QString &name) {
    window->show();
    window->raise();
    // Waits so the window system has mapped and painted the window before grab() reads it.
    QTest::qWait(300);
    const bool ok = save(window->grab(), dir, name);
    window->hide();
    return ok;
}

// The menu opened below the tray icon, with the panel strip above it.
bool shootMenu(NACMenuController &controller, QWidget *tray, const QString &dir, const QString &name) {
    QMenu *menu = controller.statusMenu();
    // The point under the icon's lower-left corner, where the menu opens as a click on the icon
    // would open it.
    const QPoint below = tray->mapToGlobal(QPoint(0, tray->height()));
    menu->popup(below);
    // popup() returns at once; the wait lets the menu appear and be painted.
    QTest::qWait(400);
    const QRect menuRect = menu->geometry();
    const QRect trayRect(tray->mapToGlobal(QPoint(0, 0)), tray->size());
    // Menu and icon together, widened 120 px to the left and a few pixels elsewhere so the panel
    // strip shows. For example, a 200x300 menu at (100,30) and a 24x24 icon at (100,0) unite to
    // (100,0) 200x330, then adjust to (-20,-4) 332x346, which clipping to a screen at the origin
    // cuts to (0,0) 312x342.
    QRect area = menuRect.united(trayRect).adjusted(-120, -4, 12, 12);
    area = area.intersected(QGuiApplication::primaryScreen()->geometry());
    // grabWindow(0, ...) reads the desktop itself, so the tray panel around the icon is in the
    // picture, which grab() on the menu alone would leave out.
    const bool ok =
        save(QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()),
             dir, name);
    menu->hide();
    return ok;
}

QWidget *visibleTopLevel(const char *className) {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qstrcmp(w->metaObject()->className(), className) == 0 && w->isVisible()) return w;
    return nullptr;
}

// What the window system draws of the tray icon and window, and nothing else.
bool shootNextToIcon(QWidget *window, QWidget *tray, const QString &dir, const QString &name) {
    const QRect trayRect(tray->mapToGlobal(QPoint(0, 0)), tray->size());
    // Same framing as the menu shot, with a 12 px margin on the left instead of 120.
    QRect area = window->geometry().united(trayRect).adjusted(-12, -4, 12, 12);
    area = area.intersected(QGuiApplication::primaryScreen()->geometry());
    return save(QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()),
                dir, name);
}

// The window of className once it shows (a tooltip, a notification), with the
// icon it belongs to; hidden again afterwards.
bool shootWhenShown(const char *className, QWidget *tray, const QString &dir, const QString &name) {
    QWidget *window = nullptr;
    // Polls for up to 3 s; the lambda stores the widget it finds in window as it tests.
    if (!QTest::qWaitFor([&] { return (window = visibleTopLevel(className)) != nullptr; }, 3000)) {
        std::fprintf(stderr, "sentrel-screenshots: no %s showed for %s\n", className, qUtf8Printable(name));
        return false;
    }
    // An extra wait after the window first shows, so it is fully drawn before the grab.
    QTest::qWait(400);
    const bool ok = shootNextToIcon(window, tray, dir, name);
    window->hide();
    return ok;
}

// The icon's tooltip, shown below the icon as hovering it shows it; it stays up
// long enough to take the picture.
bool shootTooltip(NACMenuController &controller, QWidget *tray, const QString &dir, const QString &name) {
    const QPoint below = tray->mapToGlobal(QPoint(tray->width() / 2, tray->height()));
    // Shown for 10 s, longer than the wait and grab in shootWhenShown, so the tooltip is still up
    // when it is taken.
    QToolTip::showText(below, controller.statusItem()->toolTip(), nullptr, QRect(), 10000);
    return shootWhenShown("QTipLabel", tray, dir, name);
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    // The program ends through main's return; windows are only shown and hidden for each shot.
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc != 2) {
        std::fprintf(stderr, "usage: sentrel-screenshots OUTPUT_DIR\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    // The result of mkpath is not checked; a directory that cannot be made shows up later as save
    // failures.
    QDir().mkpath(dir);

    NACMenuController controller;
    auto engine = std::make_unique<Engine>();
    // The engine only carries the host. It is never started, so every state below comes from the
    // handleState calls alone.
    engine->setServerHost(kCn, 443);
    controller.adoptEngine(std::move(engine));
    controller.statusItem()->show();
    // The tray icon appears asynchronously. If none shows within 10 s, the display has no tray and
    // nothing can be framed, so the program exits with 1.
    if (!QTest::qWaitFor([] { return trayIconWidget() != nullptr; }, 10000)) {
        std::fprintf(stderr, "sentrel-screenshots: no system tray on this display\n");
        return 1;
    }
    QWidget *tray = trayIconWidget();
    // Combined with &=, so every shot is still tried after one fails, and main returns 1 if any
    // failed.
    bool ok = true;

    controller.handleState(kQVStateDisconnected, {});
    ok &= shootMenu(controller, tray, dir, QStringLiteral("menu-disconnected"));
    controller.handleState(kQVStateConnecting, false);
    ok &= shootMenu(controller, tray, dir, QStringLiteral("menu-connecting"));
    controller.handleState(kQVStateConnected, {});
    ok &= shootMenu(controller, tray, dir, QStringLiteral("menu-connected"));

    // Why it is not connected: a proxy that refuses the tunnel to the server.
    controller.handleState(kQVStateDisconnected, {});
    // A failure built field by field and emitted through the engine's own signal, so the
    // controller reacts as it would to a real one.
    ConnectionFailure refused;
    refused.kind = ConnectionFailure::Kind::Connection;
    refused.host = kCn;
    refused.port = 443;
    refused.code = CCC_E_SSL_CONNECT;
    refused.proxy = QStringLiteral("proxy.corp.example");
    refused.proxyPort = 3128;
    refused.proxyStatus = 403;
    refused.nextAttemptSeconds = 30;
    emit controller.engine()->failureReported(refused);
    // Where no notification service runs, the icon shows the notification itself.
    ok &= shootWhenShown("QBalloonTip", tray, dir, QStringLiteral("notification-proxy-refused"));
    ok &= shootTooltip(controller, tray, dir, QStringLiteral("tooltip-proxy-refused"));

    FingerprintController first(kCn, kWords, kCn, false);
    ok &= shoot(&first, dir, QStringLiteral("fingerprint-first-contact"));
    FingerprintController changed(kCn, kWords, kCn, true);
    changed.showQuestion(
        {.host = QStringLiteral("pdp2.corp.example"),
         .fingerprint = kWords,
         .cn = kCn,
         .changed = true,
         .replacedCn = kCn,
         .replacedFingerprint = QStringLiteral("ACE ACE ACE ACE ACE ACE ACE ACE ACE ACE ACE ACE"),
         .replacedHosts = {kCn}});
    ok &= shoot(&changed, dir, QStringLiteral("fingerprint-changed"));
    // Built with an empty fingerprint and cn, the state shot as validation-failed.
    FingerprintController failed(kCn, QString(), QString(), false);
    ok &= shoot(&failed, dir, QStringLiteral("fingerprint-validation-failed"));

    PasswordAuthController credentials;
    ok &= shoot(&credentials, dir, QStringLiteral("credentials"));
    // Pressing OK with the fields still empty gives the missing-username state shot next.
    credentials.okButton();
    ok &= shoot(&credentials, dir, QStringLiteral("credentials-missing-username"));
    credentials.findChild<QLineEdit *>(QStringLiteral("usernameField"))->setText(QStringLiteral("alice"));
    credentials.findChild<QLineEdit *>(QStringLiteral("passwordField"))->setText(QStringLiteral("password"));
    credentials.findChild<QCheckBox *>(QStringLiteral("savePasswordButton"))->setChecked(true);
    // The fields are filled first, so the waiting and rejected shots show a filled form.
    credentials.lockUI();
    ok &= shoot(&credentials, dir, QStringLiteral("credentials-waiting"));
    credentials.faildAuthentication();
    ok &= shoot(&credentials, dir, QStringLiteral("credentials-rejected"));
    credentials.clear();

    AboutController about;
    ok &= shoot(&about, dir, QStringLiteral("about"));
    return ok ? 0 : 1;
}
