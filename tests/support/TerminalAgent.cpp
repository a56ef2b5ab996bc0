/*
 * Builds the agent's file layout, environment and command line inside one TempDir. Its config,
 * data, run and system subdirectories stand in for the XDG locations, and the directory itself
 * serves as HOME. writeSettings and approve write the files the agent reads, a settings JSON and a
 * plist fingerprint database, before startAgent launches it on a PtyProcess with agentEnvironment.
 * quitWithCtrlC then ends it through the terminal.
 */
#include "TerminalAgent.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>

namespace testsupport {

std::string sentrelExecutable() {
    // SENTREL_BINARY_DIR is a preprocessor string, and the agent binary is taken from its src
    // subdirectory.
    return std::string(SENTREL_BINARY_DIR) + "/src/sentrel";
}

std::string settingsFile(const TempDir &dir) {
    return dir.file("config/Sentrel/settings.json");
}

void writeSettings(const TempDir &dir, const std::string &json) {
    std::filesystem::create_directories(dir.file("config/Sentrel"));
    writeFile(settingsFile(dir), json);
}

std::string manualSettings(int port) {
    return "{\"Server Mode\": 1, \"Server Address\": \"127.0.0.1\", \"Server Port\": " +
           std::to_string(port) + "}";
}

std::string databaseFile(const TempDir &dir) {
    return dir.file("data/Sentrel/Database.plist");
}

void approve(const TempDir &dir, const PdpSimProcess &sim) {
    std::filesystem::create_directories(dir.file("data/Sentrel"));
    writeFile(databaseFile(dir),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<plist version=\"1.0\"><dict>"
              "<key>CN2Fingerprint</key><dict><key>" +
                  sim.cn() + "</key><string>" + sim.fingerprint() +
                  "</string></dict>"
                  "<key>Host2Info</key><dict><key>127.0.0.1</key><dict><key>cn</key><string>" +
                  sim.cn() + "</string></dict></dict></dict></plist>\n");
}

void makeRuntimeDirectory(const TempDir &dir) {
    std::filesystem::create_directories(dir.file("run"));
    // owner_all on its own gives mode 0700, with no access for group or others.
    std::filesystem::permissions(dir.file("run"), std::filesystem::perms::owner_all);
}

std::map<std::string, std::string> agentEnvironment(const TempDir &dir, const std::string &bus) {
    return {{"XDG_CONFIG_HOME", dir.file("config")},
            {"XDG_RUNTIME_DIR", dir.file("run")},
            {"XDG_DATA_HOME", dir.file("data")},
            {"XDG_CONFIG_DIRS", dir.file("system")},
            {"HOME", dir.path()},
            {"DBUS_SESSION_BUS_ADDRESS", bus}};
}

std::unique_ptr<PtyProcess> startAgent(const TempDir &dir, std::vector<std::string> extraArgs,
                                       const std::string &bus, const std::vector<std::string> &wrapper) {
    makeRuntimeDirectory(dir);
    // The wrapper comes first so that it runs the agent, and extraArgs follow --terminal.
    std::vector<std::string> argv = wrapper;
    argv.push_back(sentrelExecutable());
    argv.push_back("--terminal");
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    return std::make_unique<PtyProcess>(argv, agentEnvironment(dir, bus));
}

void quitWithCtrlC(PtyProcess &agent) {
    // Byte 0x03 is Ctrl-C on a terminal. The test fails unless the agent prints its logout line
    // within expect's default 30 seconds, then exits normally with status 0.
    agent.type("\x03");
    ASSERT_TRUE(agent.expect("Logging out...")) << agent.output();
    const int status = agent.waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(WIFEXITED(status)) << agent.output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << agent.output();
}

} // namespace testsupport
