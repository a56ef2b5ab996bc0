/*
 * Writes debugging lines to a log file while the settings turn logging on. logFile and logFileV
 * format a printf-style message, and logMessage takes one that is already made. Each call looks up
 * the directory again, so changes to the log mode or directory apply from the next line on. The
 * line then gets a time stamp, thread name, function, file name and line number before
 * LogFile::append writes it. setSettings and setClock replace the settings and the clock; the
 * clock is guarded by a mutex and the settings pointer is atomic.
 */
#include "log/DebuggingMessages.h"

#include "log/LogFile.h"
#include "platform/Directories.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"

#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace sentrel {

namespace {

// Longest line (before the time stamp) that reaches the file.
constexpr qsizetype kMaxLineBytes = 5557;

// Stays null until setSettings is called; until then the standard settings are used.
std::atomic<platform::Settings *> g_settings{nullptr};

QMutex &clockMutex() {
    static QMutex mutex;
    return mutex;
}

DebuggingMessages::Clock &clock() {
    static DebuggingMessages::Clock value;
    return value;
}

platform::Settings &settings() {
    platform::Settings *chosen = g_settings.load(std::memory_order_acquire);
    return chosen ? *chosen : platform::Settings::standard();
}

QDateTime now() {
    // The clock is copied under the lock and called after it is released, so a slow clock never
    // holds the mutex; an empty Clock falls back to the current local time.
    DebuggingMessages::Clock chosen;
    {
        QMutexLocker lock(&clockMutex());
        chosen = clock();
    }
    return chosen ? chosen() : QDateTime::currentDateTime();
}

// The directory the line goes to, or an empty string when logging is off or no
// directory can be had. The configured directory must exist already: it is never
// created here, only the application-support directory is.
QString logDirectoryIfEnabled() {
    platform::Settings &store = settings();
    if (store.integerForKey(kLogMode) == 0) return {};
    const QString configured = store.stringForKey(kLogDirectory);
    // An empty or nonexistent configured directory sends the line to the application-support
    // directory instead.
    if (!configured.isEmpty() && QFileInfo(configured).isDir()) return configured;
    return platform::findOrCreateDirectory(platform::kApplicationSupportDirectory, platform::kUserDomainMask,
                                           ApplicationName);
}

QByteArray withFinalNewline(const char *text) {
    QByteArray out(text ? text : "");
    if (!out.endsWith('\n')) out.append('\n');
    return out;
}

QByteArray vformat(const QByteArray &format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures, with a null buffer; it uses a copy because a va_list cannot be
    // walked twice. For "%d items" with 12 it measures 8, and the second pass writes those 8 bytes
    // plus the terminating NUL.
    const int length = std::vsnprintf(nullptr, 0, format.constData(), copy);
    va_end(copy);
    // A format that vsnprintf rejects is logged as it stands.
    if (length < 0) return format;
    QByteArray out(length, Qt::Uninitialized);
    std::vsnprintf(out.data(), static_cast<size_t>(length) + 1, format.constData(), args);
    return out;
}

QByteArray timeStamp() {
    const QDateTime stamp = now();
    const QDate date = stamp.date();
    const QTime time = stamp.time();
    char text[64];
    // The time is zero-padded and the date is day/month/year, unpadded.
    std::snprintf(text, sizeof text, "[%02d:%02d:%02d %d/%d/%d]", time.hour(), time.minute(), time.second(),
                  date.day(), date.month(), date.year());
    return text;
}

// Cuts text to at most limit bytes without splitting a UTF-8 sequence.
QByteArray cutAtCharacter(const QByteArray &text, qsizetype limit) {
    if (text.size() <= limit) return text;
    qsizetype end = limit;
    // Steps back over UTF-8 continuation bytes: with ASCII in bytes 0 to 3 and a two-byte
    // character in bytes 4 and 5, limit 5 finds a continuation byte at 5, moves to the lead byte
    // at 4 and keeps 4 bytes.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.left(end);
}

QByteArray composeLine(const char *file, int line, const char *func, const QByteArray &message) {
    const QString threadName = QThread::currentThread()->objectName();
    // Only the base name of the source path is kept.
    const QByteArray fileName = QFileInfo(QString::fromUtf8(file ? file : "")).fileName().toUtf8();
    QByteArray body;
    if (!threadName.isEmpty()) body += threadName.toUtf8() + '/';
    body += QByteArray(func ? func : "") + " (" + fileName + ':' + QByteArray::number(line) + ") " + message;
    // Texts from the server may carry anything; the file stays valid UTF-8.
    if (!QByteArrayView(body).isValidUtf8()) body = QString::fromUtf8(body).toUtf8();
    // A cut line keeps its newline, or the next line would be glued onto it.
    if (body.size() > kMaxLineBytes) body = cutAtCharacter(body, kMaxLineBytes - 1) + '\n';
    return timeStamp() + body;
}

void writeMessage(const QString &directory, const char *file, int line, const char *func,
                  const QByteArray &message) {
    LogFile::append(directory, composeLine(file, line, func, message));
}

} // namespace

void DebuggingMessages::logFile(const char *file, int line, const char *func, const char *format, ...) {
    va_list args;
    va_start(args, format);
    logFileV(file, line, func, format, args);
    va_end(args);
}

void DebuggingMessages::logFileV(const char *file, int line, const char *func, const char *format,
                                 va_list args) {
    const QString directory = logDirectoryIfEnabled();
    if (directory.isEmpty()) return;
    // The newline goes onto the format before formatting, so a format that already ends with one
    // keeps only that one.
    writeMessage(directory, file, line, func, vformat(withFinalNewline(format), args));
}

void DebuggingMessages::logMessage(const char *file, int line, const char *func, const QByteArray &message) {
    const QString directory = logDirectoryIfEnabled();
    if (directory.isEmpty()) return;
    // The message is not formatted, so any % signs in it appear in the file as they are.
    QByteArray text = message;
    if (!text.endsWith('\n')) text.append('\n');
    writeMessage(directory, file, line, func, text);
}

void DebuggingMessages::setSettings(platform::Settings *store) {
    // The release store pairs with the acquire load in settings(), so a thread that sees the new
    // pointer also sees the settings as they were set up before the store.
    g_settings.store(store, std::memory_order_release);
}

void DebuggingMessages::setClock(Clock value) {
    QMutexLocker lock(&clockMutex());
    // Replaced under the same mutex now() copies from, so the clock is never read while it is half
    // replaced.
    clock() = std::move(value);
}

} // namespace sentrel
