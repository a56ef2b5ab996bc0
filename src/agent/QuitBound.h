// How a quitting agent ends, in both front ends: the engine stops for good
// (from then on nothing but the logout is queued) and the process waits for
// that logout at most the engine's operation time-out, counted from the
// moment the quit began. A server that stops answering in the middle of the
// logout must not keep a quitting agent alive: a user who quits expects it gone.
#pragma once

namespace sentrel {

class Engine;

namespace agent {

// The quit begins: the engine stops for good and the bound starts, once.
void beginQuit(Engine &engine);

// Milliseconds left of the bound (all of it before the quit began).
int quitTimeLeftMs(const Engine &engine);

// After the event loop has ended: begins the quit if that has not happened
// and waits for the queued logout for what is left of the bound; past it the
// process ends at once with exitCode. Returns when the engine is idle, so
// destroying it does not wait.
void finishQuit(Engine &engine, int exitCode);

} // namespace agent
} // namespace sentrel
