// The trust and credentials dialogs as a screen reader meets them: shown on a
// private X display, read by a real AT-SPI client (Python's Atspi bindings)
// over the accessibility bus of a private session. A reader must get every
// word the dialogs show: the server's name, the twelve fingerprint words, the
// explanation and the warning, and each caption as the label of its field.
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "TestSupport.h"
#include "engine/TrustQuestion.h"
#include "support/XvfbSession.h"
#include "ui/FingerprintController.h"
#include "ui/PasswordAuthController.h"

using namespace sentrel;

namespace {

const char *const kPython = "/usr/bin/python3";

bool listingTests() {
    const std::string cmdline = testsupport::readFile("/proc/self/cmdline");
    return cmdline.find("--gtest_list_tests") != std::string::npos;
}

// The display, a session bus that starts the accessibility bus on demand (as a
// desktop session's does), and Qt told to serve it: all set before the shared
// main() creates the application.
struct AccessibleDesktop {
    AccessibleDesktop() {
        if (listingTests()) return;
        if (!testsupport::haveProgram("dbus-daemon")) {
            error = "dbus-daemon is not installed";
            return;
        }
        if (testsupport::runCommand(std::string(kPython) +
                                    " -c \"import gi; gi.require_version('Atspi', '2.0'); "
                                    "from gi.repository import Atspi\" 2>&1") != 0) {
            error = "no AT-SPI client: python3-gi with gir1.2-atspi-2.0 is not installed";
            return;
        }
        display = std::make_unique<uitest::XvfbSession>(false);
        if (!display->ok()) {
            error = display->error();
            return;
        }
        const std::string address = "unix:path=" + dir.file("bus");
        const std::map<std::string, std::string> env{
            {"HOME", dir.path()}, {"XDG_RUNTIME_DIR", dir.path()}, {"DISPLAY", display->display()}};
        bus = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{"dbus-daemon", "--session",
                                                                                   "--address=" + address,
                                                                                   "--nofork", "--nopidfile"},
                                                          dir.file("bus.log"), env);
        for (int i = 0; i < 100 && !std::filesystem::exists(dir.file("bus")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!std::filesystem::exists(dir.file("bus"))) {
            error = "the session bus did not start: " + bus->output();
            return;
        }
        setenv("DISPLAY", display->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
        setenv("NO_AT_BRIDGE", "0", 1);
    }
    testsupport::TempDir dir;
    std::unique_ptr<uitest::XvfbSession> display;
    std::unique_ptr<testsupport::ChildProcess> bus;
    std::string error;
};
AccessibleDesktop g_desktop;

// Everything the reader got, one object a line.
QString readWithAtspi(int windows) {
    QProcess reader;
    reader.start(QString::fromLatin1(kPython),
                 {QStringLiteral(SENTREL_SOURCE_DIR "/tests/ui/support/atspi_dialog_text.py"),
                  QString::number(::getpid()), QString::number(windows)});
    // The dialogs answer the reader from this event loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return reader.state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(reader.exitCode(), 0) << reader.readAllStandardError().toStdString();
    return QString::fromUtf8(reader.readAllStandardOutput());
}

// The words a sighted user reads in the window: its labels and buttons.
QStringList shownWords(QWidget *window) {
    QStringList words;
    static const QRegularExpression separators(QStringLiteral("[\\s,.:;!?()]+"));
    for (QLabel *label : window->findChildren<QLabel *>())
        if (label->isVisible()) words += label->text().remove(u'&').split(separators, Qt::SkipEmptyParts);
    for (QPushButton *button : window->findChildren<QPushButton *>())
        if (button->isVisible()) words += button->text().remove(u'&').split(separators, Qt::SkipEmptyParts);
    return words;
}

// The lines of the reader's output for objects of that role, by name.
QString line(const QString &read, const QString &role, const QString &name) {
    for (const QString &l : read.split(u'\n')) {
        const QStringList fields = l.split(u'\t');
        if (fields.size() >= 2 && fields.at(0) == role && fields.at(1) == name) return l;
    }
    return QString();
}

TEST(AccessibilityIntegrationTest, AReaderGetsEveryWordTheTrustAndCredentialsDialogsShow) {
    if (!g_desktop.error.empty()) GTEST_SKIP() << g_desktop.error;
    const QString words = QStringLiteral("ROME SLED TOGO HURL BIAS FLOG OAT SAC JAM DRAB LENT BERG");
    FingerprintController trust(QStringLiteral("pdp2.example.test"), words,
                                QStringLiteral("pdp.example.test"), true);
    trust.showQuestion(
        {.host = QStringLiteral("pdp2.example.test"),
         .fingerprint = words,
         .cn = QStringLiteral("pdp.example.test"),
         .changed = true,
         .replacedCn = QStringLiteral("pdp.example.test"),
         .replacedFingerprint = QStringLiteral("ACE ACE ACE ACE ACE ACE ACE ACE ACE ACE ACE ACE"),
         .replacedHosts = {QStringLiteral("pdp1.example.test")}});
    trust.showDialog();
    PasswordAuthController credentials;
    credentials.showDialog();
    credentials.faildAuthentication();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&trust));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&credentials));

    const QString read = readWithAtspi(2);
    ASSERT_FALSE(read.isEmpty());
    for (QWidget *window : {static_cast<QWidget *>(&trust), static_cast<QWidget *>(&credentials)}) {
        for (const QString &word : shownWords(window))
            EXPECT_NE(read.indexOf(word), -1) << "a reader never hears \"" << word.toStdString() << "\" of "
                                              << window->objectName().toStdString() << "\n"
                                              << read.toStdString();
    }
    // The facts the decision rests on are read as the labels' own names, not
    // hidden behind names such as "Fingerprint".
    EXPECT_FALSE(line(read, QStringLiteral("label"), words).isEmpty()) << read.toStdString();
    EXPECT_FALSE(line(read, QStringLiteral("label"), QStringLiteral("pdp.example.test")).isEmpty())
        << read.toStdString();
    EXPECT_FALSE(line(read, QStringLiteral("label"), QStringLiteral("Authentication failed:bad credentials"))
                     .isEmpty())
        << read.toStdString();
    // Each caption labels the field it names.
    EXPECT_TRUE(line(read, QStringLiteral("label"), words).endsWith(QStringLiteral("\tFingerprint:")))
        << read.toStdString();
    EXPECT_TRUE(line(read, QStringLiteral("label"), QStringLiteral("pdp.example.test"))
                    .endsWith(QStringLiteral("\tServer name:")))
        << read.toStdString();
    EXPECT_NE(
        read.indexOf(QRegularExpression(QStringLiteral("\n(password )?text\tPassword\t[^\n]*\tPassword:"))),
        -1)
        << read.toStdString();
}

} // namespace
