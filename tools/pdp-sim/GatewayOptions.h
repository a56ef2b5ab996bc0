// The configuration of the simulator's gateway side (the tunnel client's
// dialogue at /clients/), as given on the command line.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace sentrel::pdpsim {

struct ChallengeStep {
    std::string prompt;
    std::string answer;
};

struct GatewayOptions {
    std::string certPath = "/clients/cert/"; // :connect_with_certificate_url
    std::string upgradeMode = "no_upgrade";  // no_upgrade, ask_user, force_upgrade (or anything, for tests)
    std::string offeredVersion = "1.0";      // :available_client_version
    std::string clientUpgradeUrl = "https://127.0.0.1/sentrel/client";
    std::string location = "OUT"; // :location
    std::vector<ChallengeStep> challenge;
    std::string clientCaFile; // verifies CertAuth; default the state directory's ca.crt
    bool certAuth = true;
    std::string rangesFile;        // "FROM TO" per line
    std::string userGroupsFile;    // "USER: GROUP, GROUP" per line, "*" for every user
    std::string desktopPolicyFile; // one set-format group, the policy entry
    std::string officeNetwork = "10.200.0.0/24";
    bool newAddressOnRekey = false; // a rekey gets the next office-mode address, not the session's
    std::vector<std::string> dns = {"10.200.0.1"};
    bool dnsGiven = false; // the first --gw-dns replaces the default
    std::string domain = "sim.sentrel.test";
    int keyLifetime = 3600; // seconds
    int nattPort = 4500;        // 0: no UDP encapsulation
    bool nattPortGiven = false; // a default port that is taken is only noted
    std::string tunDevice;      // --gw-tun: inner packets into this device; none: the echo responder
    std::string encalg = "AES-256";
    std::string authalg = "SHA1";
    int encKeyBytes = -1; // -1: the length the algorithm takes
    int authKeyBytes = -1;
    int sessionIdLength = 32;
    int proxyPort = -1; // the CONNECT proxy front: -1 none, 0 any free port
    // Enrollment and renewal: one-time registration keys and the user each one
    // enrolls, the CA that signs (default the state directory's ca.crt/ca.key),
    // and how long issued certificates are valid.
    std::vector<std::pair<std::string, std::string>> regKeys; // user, key
    std::string issuerCertFile;
    std::string issuerKeyFile;
    int certDays = 365;

    // The key lengths handed out: as given, else what the algorithms take.
    int encKeyLength() const;
    int authKeyLength() const;

    // Whether opt is an option of the gateway side; all of them take a value.
    static bool takes(const std::string &opt);
    // Applies one option; false with the reason in *why when the value is bad.
    bool apply(const std::string &opt, const std::string &value, std::string *why);
    static const char *usage();
};

} // namespace sentrel::pdpsim
