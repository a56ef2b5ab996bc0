// The agent against its own storage failing, one way per row: the secret
// service missing, locked or gone in the middle of a session; the fingerprint
// database or the settings file damaged, closed to the agent or in a directory
// it cannot write; the log directory full. Every row starts from a connection
// that worked once through the terminal front end, so an approved fingerprint,
// a saved password and a settings file are on disk; each checks what the user
// is told, that none of those is lost or overwritten, and that the agent
// connects where it still can.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "PdpSimProcess.h"
#include "PtyProcess.h"
#include "TerminalAgent.h"
#include "TestSupport.h"

using testsupport::PdpSimProcess;
using testsupport::PtyProcess;
using testsupport::TempDir;

namespace {

const char *const kPassword = "correct horse";
const char *const kOtherPassword = "battery staple";
const char *const kSavedPasswordAttributes = "label NAC description UserPwd account alice";

// What the user keeps between runs: none of it may change because storage failed.
struct Stored {
    std::string database, settings, keyring;
    bool operator==(const Stored &) const = default;
};

// Files the agent reads and writes, closed by their mode: a process with the
// power to override modes (root) runs the agent without that power, or the
// row would test nothing.
std::vector<std::string> withoutModeOverride() {
    if (geteuid() != 0) return {};
    return {"setpriv", "--bounding-set=-dac_override,-dac_read_search"};
}

std::string corruptCopyOf(const std::string &file) {
    const std::filesystem::path path(file);
    for (const auto &entry : std::filesystem::directory_iterator(path.parent_path()))
        if (entry.path().filename().string().rfind(path.filename().string() + ".corrupt-", 0) == 0)
            return entry.path().string();
    return {};
}

class StorageFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *program : {"secret-tool", "setpriv"})
            if (!testsupport::haveProgram(program)) GTEST_SKIP() << program << " is not installed";
        service_ = std::make_unique<testsupport::PrivateSecretService>();
        if (!service_->ok()) GTEST_SKIP() << "no private secret service: " << service_->error();
        startSim({});
        ASSERT_TRUE(sim_->started()) << sim_->error();
        std::filesystem::create_directories(logDirectory());
        testsupport::writeSettings(dir_, "{\"Server Mode\": 1, \"Server Address\": \"127.0.0.1\", "
                                         "\"Server Port\": " +
                                             std::to_string(sim_->port()) + ", \"Log Directory\": \"" +
                                             logDirectory() + "\"}");

        // One good connection: the user trusts the server and saves the password.
        auto agent = testsupport::startAgent(dir_, {}, service_->busAddress());
        ASSERT_TRUE(agent->expect("Trust this server? (yes/no): ")) << agent->output();
        agent->type("yes\n");
        ASSERT_TRUE(agent->expect("User name for 127.0.0.1: ")) << agent->output();
        agent->type("alice\n");
        ASSERT_TRUE(agent->expect("Password: ")) << agent->output();
        agent->type(std::string(kPassword) + "\n");
        ASSERT_TRUE(agent->expect("Save the password in your keyring? (yes/no): ")) << agent->output();
        agent->type("yes\n");
        ASSERT_TRUE(agent->expect("Status: Connected")) << agent->output();
        ASSERT_NO_FATAL_FAILURE(testsupport::quitWithCtrlC(*agent));

        before_ = stored();
        ASSERT_NE(before_.database.find(sim_->fingerprint()), std::string::npos);
        ASSERT_NE(before_.settings.find("\"alice\""), std::string::npos) << before_.settings;
        ASSERT_FALSE(before_.keyring.empty());
        ASSERT_EQ(savedPassword(), kPassword);
        requestsBefore_ = sim_->requestTypes().size();
    }

    // The simulator on its port (a fresh one at first) with its certificate,
    // knowing alice and bob; stateDir "pdp" keeps the certificate the user
    // approved, another one makes a new certificate.
    void startSim(std::vector<std::string> args, const std::string &stateDir = "pdp") {
        const int port = sim_ ? sim_->port() : 0;
        sim_.reset();
        for (const char *user : {"alice:correct horse", "bob:battery staple"}) {
            args.push_back("--user");
            args.push_back(user);
        }
        sim_ = std::make_unique<PdpSimProcess>(dir_.file(stateDir), args, port);
    }

    std::string logDirectory() const { return dir_.file("logs"); }
    std::string applicationSupport() const { return dir_.file("data/Sentrel"); }

    Stored stored() const {
        return {testsupport::readFile(testsupport::databaseFile(dir_)),
                testsupport::readFile(testsupport::settingsFile(dir_)),
                testsupport::readFile(service_->keyringFile())};
    }
    // What a second client of the service finds; the service must be running.
    std::string savedPassword() const { return service_->lookup(kSavedPasswordAttributes); }

    // Nothing the user had stored was lost or overwritten, and the saved
    // password is still there for the next start.
    void expectNothingLost() {
        EXPECT_EQ(stored(), before_) << "storage that failed changed what the user had stored";
        EXPECT_EQ(savedPassword(), kPassword);
    }

    TempDir dir_;
    std::unique_ptr<testsupport::PrivateSecretService> service_;
    std::unique_ptr<PdpSimProcess> sim_;
    Stored before_;
    size_t requestsBefore_ = 0;
};

// Answers a credentials prompt with the user name offered and the password.
void typeCredentials(PtyProcess &agent, const std::string &username, const std::string &password) {
    ASSERT_TRUE(agent.expect("User name for 127.0.0.1 [alice]: ")) << agent.output();
    agent.type(username + "\n");
    ASSERT_TRUE(agent.expect("Password: ")) << agent.output();
    agent.type(password + "\n");
}

// ---- The secret service ----------------------------------------------------

enum class KeyringFault { NoSessionBus, NoServiceOnTheBus, CollectionLocked };

struct KeyringRow {
    const char *name;
    KeyringFault fault;
    const char *told; // what the terminal says about saving
};

const KeyringRow kKeyringRows[] = {
    {"NoSessionBus", KeyringFault::NoSessionBus, "Passwords cannot be saved in this session"},
    {"NoServiceOnTheBus", KeyringFault::NoServiceOnTheBus, "Passwords cannot be saved in this session"},
    {"CollectionLocked", KeyringFault::CollectionLocked,
     "Notice: Your password could not be saved in the keyring"},
};

class SecretServiceFaults : public StorageFaultsTest, public ::testing::WithParamInterface<KeyringRow> {};

TEST_P(SecretServiceFaults, AsksForThePasswordConnectsAndKeepsTheSavedOne) {
    const KeyringRow &row = GetParam();
    std::string bus = service_->busAddress();
    if (row.fault == KeyringFault::NoSessionBus) bus = testsupport::kNoBus;
    if (row.fault == KeyringFault::NoServiceOnTheBus) service_->stopKeyring();
    if (row.fault == KeyringFault::CollectionLocked) {
        ASSERT_TRUE(service_->lockCollection());
    }

    // The saved password cannot be had: the user is asked instead.
    auto agent = testsupport::startAgent(dir_, {}, bus);
    ASSERT_NO_FATAL_FAILURE(typeCredentials(*agent, "", kPassword));
    if (row.fault == KeyringFault::CollectionLocked) {
        // The service is there, so saving is offered, and its failure is said.
        ASSERT_TRUE(agent->expect("Save the password in your keyring? (yes/no): ")) << agent->output();
        agent->type("yes\n");
    }
    ASSERT_TRUE(agent->expect("Status: Connected")) << agent->output();
    ASSERT_NO_FATAL_FAILURE(testsupport::quitWithCtrlC(*agent));
    EXPECT_NE(agent->output().find(row.told), std::string::npos) << agent->output();
    EXPECT_EQ(agent->output().find(kPassword), std::string::npos) << "echo was off";
    EXPECT_EQ(testsupport::countOf(sim_->requestTypes(), "NACuserNpassAuth"), 2u);

    // A fresh daemon on the same files unlocks the collection: the password
    // saved at the first connection is still there.
    service_->stopKeyring();
    ASSERT_TRUE(service_->startKeyring()) << service_->error();
    expectNothingLost();
}

INSTANTIATE_TEST_SUITE_P(StorageFaults, SecretServiceFaults, ::testing::ValuesIn(kKeyringRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(StorageFaultsTest, SecretServiceDisappearsMidSession) {
    // Re-authentication every 3 seconds: the one after the service is gone
    // must ask the user, not hang on the service or give up.
    startSim({"--reauth-interval", "3", "--reauth-duration", "0"});
    ASSERT_TRUE(sim_->started()) << sim_->error();
    auto agent = testsupport::startAgent(dir_, {}, service_->busAddress());
    ASSERT_TRUE(agent->expect("Status: Connected")) << agent->output();
    ASSERT_TRUE(sim_->waitForRequests("NACuserNpassAuth", 2))
        << "a re-authentication with the saved password";
    EXPECT_EQ(agent->output().find("User name for"), std::string::npos) << agent->output();

    service_->stopKeyring();
    ASSERT_NO_FATAL_FAILURE(typeCredentials(*agent, "", kPassword));
    ASSERT_TRUE(agent->expect("Save the password in your keyring? (yes/no): ")) << agent->output();
    agent->type("yes\n");
    ASSERT_TRUE(agent->expect("Notice: Your password could not be saved in the keyring")) << agent->output();
    // The notice follows the server's acceptance of the password typed.
    EXPECT_GE(testsupport::countOf(sim_->requestTypes(), "NACuserNpassAuth"), 3u);
    ASSERT_NO_FATAL_FAILURE(testsupport::quitWithCtrlC(*agent));
    EXPECT_EQ(agent->output().find(kPassword), std::string::npos);

    ASSERT_TRUE(service_->startKeyring()) << service_->error();
    expectNothingLost();
}

// ---- The fingerprint database -----------------------------------------------

enum class DatabaseFault { Garbage, Truncated, Unreadable, ReadOnlyDirectory };

struct DatabaseRow {
    const char *name;
    DatabaseFault fault;
    const char *told;   // what the terminal says at the start; empty: nothing
    const char *notice; // what it says after the approval; empty: nothing
};

const DatabaseRow kDatabaseRows[] = {
    {"Garbage", DatabaseFault::Garbage,
     "could not be read (not a property-list dictionary). It was moved to ", ""},
    {"Truncated", DatabaseFault::Truncated,
     "could not be read (not a property-list dictionary). It was moved to ", ""},
    {"Unreadable", DatabaseFault::Unreadable,
     "could not be read (Permission denied). It was left as it is and no approval is saved to it",
     "could not be saved"},
    {"OnAReadOnlyDirectory", DatabaseFault::ReadOnlyDirectory, "", "could not be saved"},
};

class DatabaseFaults : public StorageFaultsTest, public ::testing::WithParamInterface<DatabaseRow> {};

TEST_P(DatabaseFaults, TellsTheUserAsksAgainAndKeepsTheFile) {
    const DatabaseRow &row = GetParam();
    const std::string database = testsupport::databaseFile(dir_);
    std::string spoiled = before_.database;
    switch (row.fault) {
    case DatabaseFault::Garbage:
        spoiled = "garbage\x01\xff not a plist";
        testsupport::writeFile(database, spoiled);
        break;
    case DatabaseFault::Truncated:
        spoiled = before_.database.substr(0, before_.database.size() / 2);
        testsupport::writeFile(database, spoiled);
        break;
    case DatabaseFault::Unreadable:
        ASSERT_EQ(chmod(database.c_str(), 0), 0);
        break;
    case DatabaseFault::ReadOnlyDirectory:
        // A server with a new certificate, whose approval cannot be stored.
        ASSERT_EQ(chmod(applicationSupport().c_str(), 0555), 0);
        startSim({}, "other-pdp");
        ASSERT_TRUE(sim_->started()) << sim_->error();
        break;
    }

    auto agent = testsupport::startAgent(dir_, {}, service_->busAddress(), withoutModeOverride());
    if (*row.told) {
        ASSERT_TRUE(agent->expect(std::string("The fingerprint database ") + database + " " + row.told))
            << agent->output();
    }
    ASSERT_TRUE(agent->expect(row.fault == DatabaseFault::ReadOnlyDirectory
                                  ? "THE SERVER'S CERTIFICATE HAS CHANGED"
                                  : "The server presents a certificate you have not approved yet."))
        << agent->output();
    ASSERT_TRUE(agent->expect("Trust this server? (yes/no): ")) << agent->output();
    agent->type("yes\n");
    if (*row.notice) {
        ASSERT_TRUE(agent->expect(std::string("Notice: The approval of ") + sim_->cn() + " " + row.notice))
            << agent->output();
    }
    // The saved password still logs the user in.
    ASSERT_TRUE(agent->expect("Status: Connected")) << agent->output();
    ASSERT_NO_FATAL_FAILURE(testsupport::quitWithCtrlC(*agent));
    EXPECT_EQ(agent->output().find("User name for"), std::string::npos) << agent->output();
    if (!*row.notice) {
        EXPECT_EQ(agent->output().find("Notice:"), std::string::npos) << agent->output();
    }

    chmod(applicationSupport().c_str(), 0700);
    chmod(database.c_str(), 0600);
    if (row.fault == DatabaseFault::Garbage || row.fault == DatabaseFault::Truncated) {
        // The damaged file is kept aside as it was; the new approval went
        // into a new one.
        EXPECT_EQ(testsupport::readFile(corruptCopyOf(database)), spoiled);
        EXPECT_NE(testsupport::readFile(database).find(sim_->fingerprint()), std::string::npos);
        before_.database = testsupport::readFile(database);
    } else {
        EXPECT_TRUE(corruptCopyOf(database).empty()) << "a file that is only closed is not corrupt";
    }
    expectNothingLost();
}

INSTANTIATE_TEST_SUITE_P(StorageFaults, DatabaseFaults, ::testing::ValuesIn(kDatabaseRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(StorageFaultsTest, ForgettingAServerOnAReadOnlyDirectoryIsNotClaimedDone) {
    ASSERT_EQ(chmod(applicationSupport().c_str(), 0555), 0);
    std::vector<std::string> argv = withoutModeOverride();
    argv.insert(argv.end(), {testsupport::sentrelExecutable(), "--forget-server", "127.0.0.1"});
    PtyProcess forget(argv, testsupport::agentEnvironment(dir_, service_->busAddress()));
    ASSERT_TRUE(forget.expect("The certificate stored for 127.0.0.1 could not be removed"))
        << forget.output();
    const int status = forget.waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(WIFEXITED(status)) << forget.output();
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(forget.output().find("Forgot the certificate"), std::string::npos) << forget.output();
    chmod(applicationSupport().c_str(), 0700);
    expectNothingLost();
}

// ---- The settings file ------------------------------------------------------

enum class SettingsFault { Garbage, Unreadable, ReadOnlyDirectory };

struct SettingsRow {
    const char *name;
    SettingsFault fault;
    const char *told;
};

const SettingsRow kSettingsRows[] = {
    {"Garbage", SettingsFault::Garbage, "It was moved to "},
    {"Unreadable", SettingsFault::Unreadable,
     "(Permission denied). It was left as it is and nothing is saved to it; the defaults are in force until "
     "it is repaired."},
    {"OnAReadOnlyDirectory", SettingsFault::ReadOnlyDirectory,
     "Notice: Your user name could not be saved in the settings file "},
};

class SettingsFaults : public StorageFaultsTest, public ::testing::WithParamInterface<SettingsRow> {};

TEST_P(SettingsFaults, TellsTheUserAndKeepsTheFile) {
    const SettingsRow &row = GetParam();
    const std::string settings = testsupport::settingsFile(dir_);
    const std::string garbage = "{\"Server Mode\": 1, \"Server Address\": ";
    switch (row.fault) {
    case SettingsFault::Garbage:
        testsupport::writeFile(settings, garbage);
        break;
    case SettingsFault::Unreadable:
        ASSERT_EQ(chmod(settings.c_str(), 0), 0);
        break;
    case SettingsFault::ReadOnlyDirectory:
        ASSERT_EQ(chmod(std::filesystem::path(settings).parent_path().c_str(), 0555), 0);
        break;
    }

    if (row.fault == SettingsFault::ReadOnlyDirectory) {
        // Without the saved password the user logs in as someone else: that
        // user name cannot be remembered, and the user hears so.
        auto agent = testsupport::startAgent(dir_, {}, testsupport::kNoBus, withoutModeOverride());
        ASSERT_NO_FATAL_FAILURE(typeCredentials(*agent, "bob", kOtherPassword));
        ASSERT_TRUE(agent->expect(std::string(row.told) + settings)) << agent->output();
        ASSERT_TRUE(agent->expect("Status: Connected")) << agent->output();
        ASSERT_NO_FATAL_FAILURE(testsupport::quitWithCtrlC(*agent));
    } else {
        // The server was named only in the file: with the defaults in force
        // there is none to connect to, and the agent says why.
        auto agent = testsupport::startAgent(dir_, {}, service_->busAddress(), withoutModeOverride());
        ASSERT_TRUE(agent->expect("The settings file " + settings + " could not be read")) << agent->output();
        ASSERT_TRUE(agent->expect(row.told)) << agent->output();
        ASSERT_TRUE(agent->expect("No server: ")) << agent->output();
        ASSERT_NO_FATAL_FAILURE(testsupport::quitWithCtrlC(*agent));
        EXPECT_EQ(sim_->requestTypes().size(), requestsBefore_);
    }

    chmod(std::filesystem::path(settings).parent_path().c_str(), 0700);
    chmod(settings.c_str(), 0600);
    if (row.fault == SettingsFault::Garbage) {
        EXPECT_EQ(testsupport::readFile(corruptCopyOf(settings)), garbage);
        EXPECT_FALSE(std::filesystem::exists(settings)) << "nothing changed, so nothing was written";
        before_.settings.clear();
    } else {
        EXPECT_TRUE(corruptCopyOf(settings).empty());
    }
    expectNothingLost();
}

INSTANTIATE_TEST_SUITE_P(StorageFaults, SettingsFaults, ::testing::ValuesIn(kSettingsRows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The log directory ------------------------------------------------------

TEST_F(StorageFaultsTest, LogDirectoryFull) {
    // A 64 KiB file system over the log directory, mounted in a mount
    // namespace of the agent's own, so that nothing else sees it.
    const std::string mountAndRun = "mount -t tmpfs -o size=64k sentrel-logs \"$0\" && exec \"$@\"";
    std::vector<std::string> unshare{"unshare", "-m"};
    std::vector<std::string> nsenter{"nsenter", "-m"};
    if (geteuid() != 0) {
        unshare = {"unshare", "-rm"};
        nsenter = {"nsenter", "-U", "-m", "--preserve-credentials"};
    }
    std::string probe;
    if (testsupport::runCommand(unshare[0] + " " + unshare[1] + " sh -c '" + mountAndRun + "' '" +
                                    logDirectory() + "' true",
                                &probe) != 0)
        GTEST_SKIP() << "cannot mount a file system in a mount namespace of its own here: " << probe;

    startSim({"--keepalive-interval", "1", "--keepalive-duration", "0"});
    ASSERT_TRUE(sim_->started()) << sim_->error();
    std::vector<std::string> wrapper = unshare;
    for (const std::string &word : {std::string("sh"), std::string("-c"), mountAndRun, logDirectory()})
        wrapper.push_back(word);
    auto agent = testsupport::startAgent(dir_, {}, service_->busAddress(), wrapper);
    ASSERT_TRUE(agent->expect("Status: Connected")) << agent->output();

    std::string inside = nsenter[0] + " -t " + std::to_string(agent->pid());
    for (size_t i = 1; i < nsenter.size(); ++i)
        inside += " " + nsenter[i];
    const std::string log = logDirectory() + "/Sentrel.log";
    auto logText = [&] {
        std::string text;
        testsupport::runCommand(inside + " cat '" + log + "'", &text);
        return text;
    };
    ASSERT_TRUE(sim_->waitForRequests("NACKeepAlive", 1));
    ASSERT_NE(logText().find("send_keepalive"), std::string::npos)
        << "the agent logs into the small file system: " << logText();

    // The disk fills up: the agent goes on with its keep-alives.
    testsupport::runCommand(inside + " sh -c \"cat /dev/zero > '" + logDirectory() + "/filler'\"");
    const size_t keepalives = testsupport::countOf(sim_->requestTypes(), "NACKeepAlive");
    ASSERT_TRUE(sim_->waitForRequests("NACKeepAlive", keepalives + 8)) << agent->output();
    const std::string whileFull = logText();
    ASSERT_TRUE(sim_->waitForRequests("NACKeepAlive", keepalives + 10)) << agent->output();
    EXPECT_EQ(logText(), whileFull) << "nothing fits while the disk is full";

    // Space returns: so does the log, on lines of their own.
    ASSERT_EQ(testsupport::runCommand(inside + " rm '" + logDirectory() + "/filler'"), 0);
    ASSERT_TRUE(sim_->waitForRequests("NACKeepAlive", keepalives + 12)) << agent->output();
    const std::string after = logText();
    ASSERT_GT(after.size(), whileFull.size());
    EXPECT_NE(after.substr(whileFull.size()).find("send_keepalive"), std::string::npos);
    // A line cut short by the full disk is not glued to the next one: every
    // time stamp starts a line.
    std::smatch glued;
    EXPECT_FALSE(std::regex_search(after, glued, std::regex(R"(.\[\d\d:\d\d:\d\d \d+/\d+/\d{4}\])")))
        << "a line glued to a cut one: " << glued.str();
    EXPECT_EQ(agent->output().find("Status: Disconnected"), std::string::npos) << agent->output();
    ASSERT_NO_FATAL_FAILURE(testsupport::quitWithCtrlC(*agent));
    expectNothingLost();
}

} // namespace
