/*
 * Formats a diagnostic once and delivers it to the sink set by setDiagnosticSink, or to stderr
 * while none is set. A mutex guards the stored sink only: diagnostic copies the sink under the
 * lock and calls the copy after releasing it, so a sink that logs again does not deadlock and a
 * concurrent replacement cannot change the sink mid-call.
 */
#include "platform/Diagnostics.h"

#include <QMutex>
#include <QMutexLocker>

#include <pthread.h>

#include <cstdarg>
#include <cstdio>

namespace sentrel::platform {

namespace {

QMutex &sinkMutex() {
    static QMutex mutex;
    return mutex;
}

DiagnosticSink &currentSink() {
    static DiagnosticSink sink;
    return sink;
}

void writeToStderr(const char *file, int line, const char *func, const QString &message) {
    char thread[16] = {};
    // Sixteen bytes, the terminator included, is the limit for a thread name on Linux.
    pthread_getname_np(pthread_self(), thread, sizeof thread);
    std::fprintf(stderr, "%s/%s (%s:%d) %s\n", thread, func, file, line, message.toLocal8Bit().constData());
}

} // namespace

void diagnostic(const char *file, int line, const char *func, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const QString message = QString::vasprintf(format, args);
    va_end(args);

    // A copy, so the call below runs outside the lock.
    DiagnosticSink sink;
    {
        QMutexLocker lock(&sinkMutex());
        sink = currentSink();
    }
    // Empty both before any sink is set and after an empty function is set.
    if (!sink) {
        writeToStderr(file, line, func, message);
        return;
    }
    sink(file, line, func, message);
}

void setDiagnosticSink(DiagnosticSink sink) {
    QMutexLocker lock(&sinkMutex());
    currentSink() = std::move(sink);
}

} // namespace sentrel::platform
