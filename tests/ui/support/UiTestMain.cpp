// main() of the window tests: a widget application on the offscreen platform
// (unless the caller chose another), with the agent's XDG directories in a
// private temporary folder so that no test reads or writes the user's files.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// The offscreen platform says for every raise() and size hint that it cannot;
// those lines would bury the test output.
QtMessageHandler previousHandler = nullptr;

void quietOffscreenNotes(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if (message.startsWith(QLatin1String("This plugin does not support"))) return;
    if (previousHandler)
        previousHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qUtf8Printable(message));
}

} // namespace

int main(int argc, char **argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    char base[] = "/tmp/sentrel-ui-test-XXXXXX";
    const std::string home = mkdtemp(base) ? base : "/tmp";
    for (const char *variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CONFIG_DIRS"}) {
        const std::string dir = home + "/" + variable;
        std::filesystem::create_directories(dir);
        setenv(variable, dir.c_str(), 1);
    }
    previousHandler = qInstallMessageHandler(quietOffscreenNotes);
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return result;
}
