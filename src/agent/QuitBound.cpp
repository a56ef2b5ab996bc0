/*
 * Bounds the quit with one process-wide deadline: beginQuit stops the engine and starts it, and
 * finishQuit waits for the engine to go idle within what remains or else ends the process.
 */
#include "agent/QuitBound.h"

#include <QDeadlineTimer>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "engine/Engine.h"
#include "log/DebuggingMessages.h"

namespace sentrel::agent {

namespace {

// One agent per process; main thread only.
std::optional<QDeadlineTimer> g_deadline;

int boundMs(const Engine &engine) {
    return engine.operationTimeout() * 1000;
}

} // namespace

void beginQuit(Engine &engine) {
    engine.stopForGood();
    // Only the first call starts the deadline, so later calls keep the moment the quit began.
    if (!g_deadline) g_deadline = QDeadlineTimer(boundMs(engine));
}

int quitTimeLeftMs(const Engine &engine) {
    return g_deadline ? int(g_deadline->remainingTime()) : boundMs(engine);
}

void finishQuit(Engine &engine, int exitCode) {
    beginQuit(engine);
    if (engine.waitUntilIdle(quitTimeLeftMs(engine))) return;
    SENTREL_LOG("The logout did not finish within %d seconds; quitting without it", boundMs(engine) / 1000);
    // The flush is needed because _Exit skips atexit handlers and does not flush streams.
    std::fflush(nullptr);
    std::_Exit(exitCode);
}

} // namespace sentrel::agent
