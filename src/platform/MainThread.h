// Hands work from background threads to the main (QCoreApplication) thread.
#pragma once

#include <functional>

namespace sentrel::platform {

// Queues the call on the main thread's event loop and returns at once; calls run
// in the order they were posted, from whatever thread. Without an application
// object the call is dropped and the fact logged.
void postToMainThread(std::function<void()> call);

} // namespace sentrel::platform
