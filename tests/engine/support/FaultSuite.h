// What the fault suites share: a user whose password the private secret
// service keeps, the files that must come through every fault unchanged, and
// the engine under test with one good connection to start each row from.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PdpSimProcess.h"
#include "TestSupport.h"
#include "support/RecordingDelegate.h"
#include "support/TestEngine.h"

namespace enginetest {

inline constexpr const char *kFaultUser = "alice";
inline constexpr const char *kFaultPassword = "correct horse";

// What the user has stored: none of it may change because a peer failed.
struct StoredState {
    std::string database; // Database.plist: the approved fingerprints
    std::string settings; // the user's settings file
    std::string password; // kFaultUser's saved password, as secret-tool finds it
    bool operator==(const StoredState &) const = default;

    static StoredState now();
};

std::string databaseFile();
std::string settingsFile();

// The harness of one row.
class FaultSuite {
public:
    // Why rows cannot run here (no secret-tool, no private secret service);
    // empty when they can. Clears what an earlier row stored.
    std::string prepare();

    // The simulator, knowing kFaultUser.
    std::unique_ptr<testsupport::PdpSimProcess> startSim(std::vector<std::string> args,
                                                         const std::string &dir, int port = 0);

    // A new engine with short time-outs and reconnects. trustAnything: it
    // approves any certificate and types the user's credentials when asked;
    // otherwise only what is stored can get it connected.
    void startEngine(bool trustAnything);

    // One good connection: a trusting engine, configured by configure (server,
    // proxy), runs until connected and is stopped and dropped again. It leaves
    // the approval, the saved password and the settings file behind.
    ::testing::AssertionResult connectOnce(const std::function<void(TestEngine &)> &configure);

    // Stops the engine, lets the logout go out and drops it.
    void stopEngine();

    testsupport::TempDir state;
    RecordingDelegate delegate;
    std::unique_ptr<TestEngine> engine;
};

// main of a fault suite: private directories, the Qt application, GoogleTest,
// and one private secret service for the whole process.
int runFaultSuite(int argc, char **argv);

} // namespace enginetest
