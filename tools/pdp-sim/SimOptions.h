// The simulator's configuration, as given on its command line.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pdp-sim/FaultPlan.h"
#include "pdp-sim/GatewayOptions.h"

namespace sentrel::pdpsim {

struct SimOptions {
    std::string listenAddress = "127.0.0.1";
    int port = 0; // 0: any free port, printed on the "listening" line
    std::string stateDir;
    std::string certFile; // PEM: the server certificate followed by its chain
    std::string keyFile;
    std::string cn = "pdp-sim.sentrel.test";
    std::map<std::string, std::string> users;
    int keepAliveInterval = 60;   // seconds
    int keepAliveDuration = 2000; // milliseconds
    int reauthInterval = 3600;    // seconds
    int reauthDuration = 10000;   // milliseconds
    int clusterWait = 0;          // milliseconds
    std::vector<std::string> portals;
    bool allowSave = true;
    int authKeyBits = 2048;
    int sessionIdLength = 32;
    std::string upgradeUrl = "https://127.0.0.1/sentrel/upgrade";
    std::vector<FaultRule> faults;
    std::string faultFile;
    std::string recordFile;
    int idleTimeout = 30; // seconds a connection may stay silent before it is dropped
    int tlsMax = 0;       // highest TLS version: 12 or 13; 0 the library's highest
    // Every request also kept in memory for records(); a long-running program that
    // never asks for them would only grow.
    bool keepRecords = true;
    GatewayOptions gateway;

    // Parses argv; on error (or --help) returns false with the message (or the
    // usage text) in *message and *wantHelp set for --help.
    static bool parse(int argc, char **argv, SimOptions *out, std::string *message, bool *wantHelp);
    // Reads "name:password" lines ('#' comments and blank lines skipped).
    static bool readUsersFile(const std::string &path, std::map<std::string, std::string> *users,
                              std::string *error);
    // Reads fault rules, one per line ('#' comments and blank lines skipped).
    static bool readFaultFile(const std::string &path, std::vector<FaultRule> *rules, std::string *error);
    static std::string usage();
};

} // namespace sentrel::pdpsim
