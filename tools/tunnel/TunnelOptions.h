// The command line of sentrel-tunnel: one subcommand and the wrapper's
// attributes as options, checked before anything is asked or sent.
#pragma once

#include <string>
#include <vector>

namespace tunnelcli {

enum class Command { None, Verify, Enroll, Renew, Connect };

struct TunnelOptions {
    Command command = Command::None;
    std::string host;
    int port = 443;
    std::string proxyHost;
    int proxyPort = 0;
    // Given together or not at all: the gateway identity the user vouches for.
    std::string fingerprint;
    std::string cn;
    std::string knownGatewaysFile; // empty: the default place
    std::string auth = "p";
    std::string user;
    std::string p12File;
    std::string passwordFile;
    std::string p12PasswordFile;
    std::string regkeyFile;
    std::string certFile; // --auth t: certificate and key held by this program
    std::string keyFile;
    std::string helperPath; // empty: next to this program
    std::vector<std::string> helperArgs;
    bool desktopPolicy = true; // --no-desktop-policy: the gateway's firewall policy is not enforced
    // A secret file that other users can read is refused, not only warned about.
    bool strictSecretFiles = false;
    int verbose = 0;
    bool help = false;
    bool version = false;
};

// Parses argv into *options; false with *error (one line, no program name)
// when the command line cannot work.
bool parseTunnelOptions(int argc, const char *const *argv, TunnelOptions *options, std::string *error);

// The fingerprint as the library writes it (upper case, one blank between the
// twelve words), or "" when text is not twelve words of letters.
std::string normalizedFingerprint(const std::string &text);

const char *commandName(Command command);
const char *tunnelUsageText();
const char *tunnelHelpText();

} // namespace tunnelcli
