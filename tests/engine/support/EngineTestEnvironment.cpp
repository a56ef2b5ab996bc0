#include "EngineTestEnvironment.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "TestSupport.h"

namespace enginetest {

namespace {
std::unique_ptr<testsupport::TempDir> g_root;
}

void usePrivateXdgDirectories() {
    // Inside a re-executed run the parent's directories are kept.
    if (getenv("SENTREL_TEST_XDG_ROOT") != nullptr) return;
    g_root = std::make_unique<testsupport::TempDir>();
    const std::string root = g_root->path();
    for (const char *sub : {"/config", "/data", "/runtime", "/home"})
        mkdir((root + sub).c_str(), 0700);
    setenv("SENTREL_TEST_XDG_ROOT", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
    setenv("HOME", (root + "/home").c_str(), 1);
    // The administrators' layer of the machine must not leak into tests.
    setenv("XDG_CONFIG_DIRS", (root + "/config-system").c_str(), 1);
}

std::string applicationSupportDirectory() {
    return std::string(getenv("XDG_DATA_HOME")) + "/Sentrel";
}

} // namespace enginetest
