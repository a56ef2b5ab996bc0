// The log writer: line format, settings, directory choice, rotation, concurrency,
// the UTF-8 cut, and the bridges from the protocol library and the platform layer.
#include "log/DebuggingMessages.h"
#include "log/LogFile.h"

#include "ccc/ccc.h"
#include "platform/Diagnostics.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"

#include "TestSupport.h"

#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using sentrel::DebuggingMessages;
using sentrel::platform::Settings;

namespace {

// The stamp every line starts with while the fixed clock from SetUp is installed.
const char *kStamp = "[09:05:03 7/3/2026]";

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A private settings file, a fixed clock at 09:05:03 on 7 March 2026, and
// $XDG_DATA_HOME inside the temporary directory.
class LogTest : public ::testing::Test {
protected:
    // The log directory is created beforehand because a configured directory that does not exist
    // is not used; see the fallback test.
    void SetUp() override {
        dataHome = temp.file("data");
        setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        supportDir = dataHome + "/Sentrel";
        logDir = temp.file("logs");
        fs::create_directories(logDir);
        settings = std::make_unique<Settings>(QString::fromStdString(temp.file("settings.json")), QString());
        settings->setInteger(1, sentrel::kLogMode);
        settings->setObject(QString::fromStdString(logDir), sentrel::kLogDirectory);
        DebuggingMessages::setSettings(settings.get());
        DebuggingMessages::setClock([] { return QDateTime(QDate(2026, 3, 7), QTime(9, 5, 3)); });
        // Clears any thread name a previous test set on the main thread, so a test starts from an
        // unnamed thread.
        QThread::currentThread()->setObjectName(QString());
    }
    // Resets the process-wide hooks so later tests do not write through this test's settings,
    // clock or bridges into a removed temporary directory.
    void TearDown() override {
        DebuggingMessages::setSettings(nullptr);
        DebuggingMessages::setClock({});
        setLogfunc(nullptr);
        sentrel::platform::setDiagnosticSink({});
    }
    std::string logText() const { return testsupport::readFile(logDir + "/Sentrel.log"); }

    testsupport::TempDir temp;
    std::string dataHome;
    std::string supportDir;
    std::string logDir;
    std::unique_ptr<Settings> settings;
};

TEST_F(LogTest, LineCarriesStampThreadFunctionFileAndLine) {
    struct Case {
        const char *threadName;
        const char *format;
        std::string expected;
    };
    // The file path is cut to its base name, a thread name appears followed by "/" and is omitted
    // when empty, and a trailing newline in the format is not doubled.
    const Case cases[] = {
        {"main", "value %d", std::string(kStamp) + "main/-[Engine init] (Engine.cpp:12) value 5\n"},
        {"main", "value %d\n", std::string(kStamp) + "main/-[Engine init] (Engine.cpp:12) value 5\n"},
        {"", "value %d", std::string(kStamp) + "-[Engine init] (Engine.cpp:12) value 5\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        fs::remove(logDir + "/Sentrel.log");
        QThread::currentThread()->setObjectName(QString::fromUtf8(c.threadName));
        DebuggingMessages::logFile("/src/engine/Engine.cpp", 12, "-[Engine init]", c.format, 5);
        EXPECT_EQ(logText(), c.expected);
    }
}

TEST_F(LogTest, UnnamedWorkerThreadStartsWithTheFunction) {
    // A std::thread has no Qt object name, so the line starts directly with the function, which
    // for a lambda is "operator()".
    std::thread worker([] { SENTREL_LOG("from %s", "worker"); });
    worker.join();
    const auto lines = linesOf(logText());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(std::string(kStamp) + "operator() (DebuggingMessagesTest.cpp:", 0), 0u)
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with(") from worker"));
}

TEST_F(LogTest, LibraryLinesKeepPercentSignsAndNameTheLibrary) {
    sentrel::installLibraryLogBridge();
    // The %s in the argument is copied literally, so library text is formatted once only; the
    // library's lines carry "CCC" in place of a file name.
    g_loggingFunctionln("request", 42, "server said: %s", "100% %s done");
    ccc_error(nullptr);
    const auto lines = linesOf(logText());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(kStamp) + "request (CCC:42) server said: 100% %s done");
    EXPECT_TRUE(
        std::regex_match(lines[1], std::regex(R"(\[.*\]ccc_error \(CCC:\d+\) ccc_error: null object)")))
        << lines[1];
}

TEST_F(LogTest, PlatformDiagnosticsReachTheFile) {
    sentrel::installPlatformLogBridge();
    sentrel::platform::diagnostic("/src/platform/Settings.cpp", 7, "save", "cannot write %s", "x.json");
    EXPECT_EQ(logText(), std::string(kStamp) + "save (Settings.cpp:7) cannot write x.json\n");
}

// Mode 0 silences both the macro and the library bridge, and neither the configured directory nor
// the fallback gets a file.
TEST_F(LogTest, ModeZeroWritesNothing) {
    settings->setInteger(0, sentrel::kLogMode);
    SENTREL_LOG("discarded");
    sentrel::installLibraryLogBridge();
    ccc_error(nullptr);
    EXPECT_FALSE(fs::exists(logDir + "/Sentrel.log"));
    EXPECT_FALSE(fs::exists(supportDir + "/Sentrel.log"));
}

TEST_F(LogTest, UnusableLogDirectoryFallsBackToApplicationSupportWithoutBeingCreated) {
    testsupport::writeFile(temp.file("plainfile"), "x");
    // A missing directory, a path that is a plain file and an empty setting all fall back to
    // supportDir. The fallback is created with owner-only permissions, 0700, while the missing
    // directory is never created.
    for (const std::string &configured : {temp.file("missing/dir"), temp.file("plainfile"), std::string()}) {
        SCOPED_TRACE(configured);
        fs::remove_all(supportDir);
        settings->setObject(QString::fromStdString(configured), sentrel::kLogDirectory);
        SENTREL_LOG("fallback");
        EXPECT_FALSE(fs::exists(temp.file("missing")));
        EXPECT_EQ(linesOf(testsupport::readFile(supportDir + "/Sentrel.log")).size(), 1u);
        EXPECT_EQ(fs::status(supportDir).permissions() & fs::perms::all, fs::perms::owner_all);
    }
}

TEST_F(LogTest, NewLogFileIsPrivate) {
    SENTREL_LOG("first");
    struct stat info;
    ASSERT_EQ(stat((logDir + "/Sentrel.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LogTest, RotatesOnlyAboveTheLimitAndReplacesTheOldLog) {
    struct Case {
        std::uintmax_t size;
        bool rotated;
    };
    // 10485760 is 10 * 1024 * 1024. A log of exactly that size is appended to, and one byte more
    // makes the next line rotate it, so the old log becomes the full-size file and the new log
    // holds only that line.
    const Case cases[] = {{10485760, false}, {10485761, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        const std::string log = logDir + "/Sentrel.log";
        const std::string old = logDir + "/Sentrel.old.log";
        testsupport::writeFile(old, "previous old log\n");
        testsupport::writeFile(log, "");
        fs::resize_file(log, c.size);

        SENTREL_LOG("after");

        if (c.rotated) {
            EXPECT_EQ(fs::file_size(old), c.size);
            EXPECT_EQ(linesOf(logText()).size(), 1u);
            EXPECT_TRUE(logText().ends_with(") after\n"));
        } else {
            EXPECT_EQ(testsupport::readFile(old), "previous old log\n");
            EXPECT_GT(fs::file_size(log), c.size);
        }
    }
}

// moved.log keeping one line shows the second line went to a newly created Sentrel.log and not to
// the moved file. After deletion the third line lands in yet another new file, which holds only
// that line.
TEST_F(LogTest, LinesFollowTheFileWhenItIsMovedOrDeletedBetweenThem) {
    const std::string log = logDir + "/Sentrel.log";
    SENTREL_LOG("first");
    fs::rename(log, logDir + "/moved.log");
    SENTREL_LOG("second");
    fs::remove(log);
    SENTREL_LOG("third");
    EXPECT_EQ(linesOf(testsupport::readFile(logDir + "/moved.log")).size(), 1u);
    const auto lines = linesOf(logText());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(") third"));
}

// 8 threads of 200 lines give 1600 lines, and each one must match the whole-line pattern, so no
// two writes interleave.
TEST_F(LogTest, ConcurrentWritersProduceWholeLines) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    const std::string payload(300, 'p');
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t, &payload] {
            for (int i = 0; i < kLines; ++i)
                SENTREL_LOG("writer %d line %d %s", t, i, payload.c_str());
        });
    for (auto &writer : writers)
        writer.join();

    const auto lines = linesOf(logText());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    const std::regex whole(
        R"(\[09:05:03 7/3/2026\]operator\(\) \(DebuggingMessagesTest\.cpp:\d+\) writer \d+ line \d+ p{300})");
    for (const auto &line : lines)
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

// Uses Qt's own UTF-8 check on the raw bytes.
bool isValidUtf8(const std::string &text) {
    return QByteArrayView(text.data(), text.size()).isValidUtf8();
}

TEST_F(LogTest, LongLinesAreCutAtACharacterBoundaryAndKeepTheirNewline) {
    // "f (F.cpp:1) " is 12 bytes; the text is cut to 5556 bytes plus the newline.
    struct Case {
        size_t plainBytes;
        const char *character;
        size_t expectedBody;
    };
    // With the 12-byte prefix, 5544 a's end exactly at 5556, so the body is 5556 + 1. At 5543 a's
    // the first é would occupy bytes 5555-5556 and cross the limit, so it is dropped: 5555 + 1. At
    // 5542 a's the € would need 5554-5556, one byte too many: 5554 + 1.
    const Case cases[] = {
        {5544, "\u00e9", 5557}, // the cut falls between two characters
        {5543, "\u00e9", 5556}, // inside a two-byte character
        {5542, "\u20ac", 5555}, // inside a three-byte character
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expectedBody);
        fs::remove(logDir + "/Sentrel.log");
        std::string message(c.plainBytes, 'a');
        for (int i = 0; i < 10; ++i)
            message += c.character;
        DebuggingMessages::logMessage("F.cpp", 1, "f", QByteArray::fromStdString(message));
        const std::string text = logText();
        // Only the part after the stamp counts against the length limit.
        const std::string body = text.substr(std::strlen(kStamp));
        EXPECT_TRUE(isValidUtf8(text));
        EXPECT_EQ(body.size(), c.expectedBody);
        EXPECT_TRUE(body.ends_with("a\n") || body.ends_with(std::string(c.character) + "\n"));
    }
}

TEST_F(LogTest, InvalidUtf8FromAPeerIsStoredAsValidUtf8) {
    sentrel::installLibraryLogBridge();
    // Each invalid byte from the peer becomes the three-byte replacement character, so the file
    // stays valid UTF-8 while the valid text around it is kept.
    g_loggingFunctionln("request", 1, "desc: %s", "caf\xe9 \xff");
    const std::string text = logText();
    EXPECT_TRUE(isValidUtf8(text));
    EXPECT_NE(text.find("desc: caf\xef\xbf\xbd \xef\xbf\xbd\n"), std::string::npos) << text;
}

} // namespace
