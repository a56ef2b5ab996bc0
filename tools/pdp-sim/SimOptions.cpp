/*
 * Turns the command line into a SimOptions, checking each value's range as it goes, and reads
 * users files only after every argument has been seen. An option takes its value either as
 * --name=value or as the next argument; gateway options are handed to GatewayOptions and fault
 * rules to FaultPlan::parse. The users-file and fault-file readers share forEachLine and prefix
 * each error with the file and line number. On any failure parse leaves *out untouched and puts
 * the text to show in *message.
 */
#include "pdp-sim/SimOptions.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

namespace sentrel::pdpsim {
namespace {

// Parses with strtol in base 10, which also accepts leading whitespace and a sign. Trailing
// characters, overflow or a value outside [low, high] fail and leave *out unchanged: "8080" with
// 0..65535 gives 8080, while "80x" fails.
bool toInt(const std::string &text, int low, int high, int *out) {
    if (text.empty()) return false;
    char *end = nullptr;
    // errno is cleared first because strtol reports overflow only through errno.
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    *out = static_cast<int>(v);
    return true;
}

// Splits at the first colon only, so "ops:a:b" gives user ops the password "a:b". An empty
// password is accepted, a later entry for the same name replaces the earlier one, and an empty
// name or a missing colon is an error.
bool addUser(const std::string &spec, std::map<std::string, std::string> *users, std::string *error) {
    auto colon = spec.find(':');
    if (colon == std::string::npos || colon == 0) {
        *error = "bad user '" + spec.substr(0, spec.find(':')) + "': expected NAME:PASSWORD";
        return false;
    }
    (*users)[spec.substr(0, colon)] = spec.substr(colon + 1);
    return true;
}

// Calls take(line, lineNumber) for every line that is neither blank nor a comment.
bool forEachLine(const std::string &path, std::string *error,
                 const std::function<bool(const std::string &, int)> &take) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Dropping a trailing CR lets files with CRLF line ends parse the same as LF ones.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto first = line.find_first_not_of(" \t");
        // Lines holding only spaces or tabs, and lines whose first non-blank character is '#', are
        // skipped but still counted, so reported numbers match the file.
        if (first == std::string::npos || line[first] == '#') continue;
        // The callback gets the line without its leading blanks, and a false return from it stops
        // reading at once.
        if (!take(line.substr(first), number)) return false;
    }
    return true;
}

} // namespace

bool SimOptions::readUsersFile(const std::string &path, std::map<std::string, std::string> *users,
                               std::string *error) {
    return forEachLine(path, error, [&](const std::string &line, int number) {
        if (addUser(line, users, error)) return true;
        *error = path + ":" + std::to_string(number) + ": " + *error;
        return false;
    });
}

bool SimOptions::readFaultFile(const std::string &path, std::vector<FaultRule> *rules, std::string *error) {
    return forEachLine(path, error, [&](const std::string &line, int number) {
        // Trailing blanks are trimmed here; end cannot be npos because forEachLine never passes a
        // blank line.
        auto end = line.find_last_not_of(" \t");
        FaultRule rule;
        if (FaultPlan::parse(line.substr(0, end + 1), &rule, error)) {
            rules->push_back(std::move(rule));
            return true;
        }
        *error = path + ":" + std::to_string(number) + ": " + *error;
        return false;
    });
}

bool SimOptions::parse(int argc, char **argv, SimOptions *out, std::string *message, bool *wantHelp) {
    *wantHelp = false;
    SimOptions o;
    std::vector<std::string> usersFiles;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        std::string value;
        auto eq = opt.find('=');
        // Only arguments starting with "--" may carry "=value": for "--port=8080", opt becomes
        // "--port" and value "8080", while "-h" is never split.
        bool inlineValue = opt.rfind("--", 0) == 0 && eq != std::string::npos;
        if (inlineValue) {
            value = opt.substr(eq + 1);
            opt = opt.substr(0, eq);
        }
        // Help returns false with *wantHelp set, so a caller can tell it from an error by that
        // flag; arguments after it are not examined.
        if (opt == "--help" || opt == "-h") {
            *wantHelp = true;
            *message = usage();
            return false;
        }
        // Without an inline value this takes the next argument whatever it looks like, so
        // "--listen --port" sets the listen address to "--port".
        auto needValue = [&]() {
            if (inlineValue) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        auto bad = [&](const std::string &why) {
            *message = "sentrel-pdp-sim: " + opt + ": " + why + "\nTry 'sentrel-pdp-sim --help'.";
            return false;
        };
        // --no-allow-save is the only option without a value; it is matched before the list, and
        // any inline value given to it is dropped.
        if (opt == "--no-allow-save") {
            o.allowSave = false;
            continue;
        }
        static const char *const withValue[] = {"--listen",
                                                "--port",
                                                "--state-dir",
                                                "--cert",
                                                "--key",
                                                "--cn",
                                                "--user",
                                                "--users-file",
                                                "--keepalive-interval",
                                                "--keepalive-duration",
                                                "--reauth-interval",
                                                "--reauth-duration",
                                                "--cluster-wait",
                                                "--portal",
                                                "--allow-save",
                                                "--auth-key-bits",
                                                "--session-id-length",
                                                "--upgrade-url",
                                                "--fault",
                                                "--fault-file",
                                                "--record",
                                                "--idle-timeout",
                                                "--tls-max"};
        // Gateway options are tried before the list, so they need no entry in it, and the
        // gateway's own message becomes the reason shown.
        if (GatewayOptions::takes(opt)) {
            std::string why;
            if (!needValue()) return bad("needs a value");
            if (!o.gateway.apply(opt, value, &why)) return bad(why);
            continue;
        }
        // Every name in withValue has its branch below, so past this check the option is known and
        // only its value remains to be checked.
        if (std::find(std::begin(withValue), std::end(withValue), opt) == std::end(withValue)) {
            *message = "sentrel-pdp-sim: unknown option " + opt + "\nTry 'sentrel-pdp-sim --help'.";
            return false;
        }
        if (!needValue()) return bad("needs a value");
        int number = 0;
        std::string error;
        if (opt == "--listen") {
            o.listenAddress = value;
        } else if (opt == "--port") {
            if (!toInt(value, 0, 65535, &o.port)) return bad("expected a port from 0 to 65535");
        } else if (opt == "--state-dir") {
            o.stateDir = value;
        } else if (opt == "--cert") {
            o.certFile = value;
        } else if (opt == "--key") {
            o.keyFile = value;
        } else if (opt == "--cn") {
            if (value.empty()) return bad("expected a name");
            o.cn = value;
        } else if (opt == "--user") {
            if (!addUser(value, &o.users, &error)) return bad(error);
        } else if (opt == "--users-file") {
            usersFiles.push_back(value);
        } else if (opt == "--keepalive-interval") {
            // Seconds are capped at INT_MAX / 1000, so the value times 1000 still fits an int; the
            // millisecond options allow up to INT_MAX.
            if (!toInt(value, 0, INT_MAX / 1000, &o.keepAliveInterval)) return bad("expected seconds");
        } else if (opt == "--keepalive-duration") {
            if (!toInt(value, 0, INT_MAX, &o.keepAliveDuration)) return bad("expected milliseconds");
        } else if (opt == "--reauth-interval") {
            if (!toInt(value, 0, INT_MAX / 1000, &o.reauthInterval)) return bad("expected seconds");
        } else if (opt == "--reauth-duration") {
            if (!toInt(value, 0, INT_MAX, &o.reauthDuration)) return bad("expected milliseconds");
        } else if (opt == "--cluster-wait") {
            if (!toInt(value, 0, INT_MAX, &o.clusterWait)) return bad("expected milliseconds");
        } else if (opt == "--portal") {
            o.portals.push_back(value);
        } else if (opt == "--allow-save") {
            if (!toInt(value, 0, 1, &number)) return bad("expected 0 or 1");
            o.allowSave = number != 0;
        } else if (opt == "--auth-key-bits") {
            // The key size only has to lie within 512 to 4096; no particular multiple is required.
            if (!toInt(value, 512, 4096, &o.authKeyBits)) return bad("expected 512 to 4096");
        } else if (opt == "--session-id-length") {
            if (!toInt(value, 1, 4096, &o.sessionIdLength)) return bad("expected 1 to 4096");
        } else if (opt == "--upgrade-url") {
            o.upgradeUrl = value;
        } else if (opt == "--fault") {
            FaultRule rule;
            if (!FaultPlan::parse(value, &rule, &error)) return bad(error);
            o.faults.push_back(std::move(rule));
        } else if (opt == "--fault-file") {
            // Only the fault file's path is kept; parse does not call readFaultFile.
            o.faultFile = value;
        } else if (opt == "--record") {
            o.recordFile = value;
        } else if (opt == "--idle-timeout") {
            if (!toInt(value, 1, 3600, &o.idleTimeout)) return bad("expected 1 to 3600 seconds");
        } else if (opt == "--tls-max") {
            // The TLS cap is stored as 12 or 13 for versions 1.2 and 1.3; any other text, such as
            // "1", is rejected.
            if (value == "1.2")
                o.tlsMax = 12;
            else if (value == "1.3")
                o.tlsMax = 13;
            else
                return bad("expected 1.2 or 1.3");
        }
    }
    // Users files are read after all arguments, in the order given, so their entries override a
    // --user of the same name wherever it appeared on the command line.
    for (const auto &file : usersFiles) {
        std::string error;
        if (!readUsersFile(file, &o.users, &error)) {
            *message = "sentrel-pdp-sim: --users-file: " + error;
            return false;
        }
    }
    // Either a state directory or both --cert and --key must be given; a state directory together
    // with a certificate pair also passes these checks.
    if (o.stateDir.empty() && (o.certFile.empty() || o.keyFile.empty())) {
        *message = "sentrel-pdp-sim: give --state-dir DIR, or --cert FILE and --key FILE\n"
                   "Try 'sentrel-pdp-sim --help'.";
        return false;
    }
    // Reached only with a state directory and exactly one of --cert or --key; that half pair is
    // refused.
    if (o.certFile.empty() != o.keyFile.empty()) {
        *message = "sentrel-pdp-sim: --cert and --key go together";
        return false;
    }
    *out = std::move(o);
    return true;
}

std::string SimOptions::usage() {
    // The simulator's own help is followed by GatewayOptions::usage and FaultPlan::usage, joined
    // by a newline.
    return std::string(
               "Usage: sentrel-pdp-sim --state-dir DIR [options]\n"
               "       sentrel-pdp-sim --cert FILE --key FILE [options]\n"
               "A local policy server (PDP) speaking the server side of the agent protocol over TLS,\n"
               "and a gateway speaking the server side of the tunnel client's dialogue.\n"
               "Runs in the foreground, logs to standard error, stops on SIGINT or SIGTERM.\n"
               "On start it prints to standard output, each on its own line:\n"
               "  fingerprint: TWELVE WORDS      (the words the agent shows for this server)\n"
               "  cn: NAME                       (the common name of the server certificate)\n"
               "  listening on ADDRESS:PORT\n"
               "\n"
               "Server:\n"
               "  --listen ADDR             address to listen on (default 127.0.0.1)\n"
               "  --port N                  port (default 0: any free port, see the listening line)\n"
               "  --state-dir DIR           keeps its CA, server certificate and keys there; created\n"
               "                            with them on first start\n"
               "  --cert FILE --key FILE    use this certificate chain (PEM, server certificate first)\n"
               "                            and key instead\n"
               "  --cn NAME                 common name of a newly created server certificate\n"
               "                            (default pdp-sim.sentrel.test)\n"
               "  --idle-timeout SECONDS    drop a connection that stays silent that long (default 30)\n"
               "  --tls-max 1.2|1.3         highest TLS version it accepts (default: the highest the\n"
               "                            TLS library offers)\n"
               "Users:\n"
               "  --user NAME:PASSWORD      a user (repeatable; visible to other local users in the\n"
               "                            process list, prefer --users-file outside tests)\n"
               "  --users-file FILE         users, one NAME:PASSWORD per line, # comments\n"
               "Session:\n"
               "  --keepalive-interval S    :KeepAliveInterval in seconds (default 60)\n"
               "  --keepalive-duration MS   :nac_agent_expected_keep_alive_duration (default 2000)\n"
               "  --reauth-interval S       :reAuthenticationInterval in seconds (default 3600)\n"
               "  --reauth-duration MS      :nac_agent_expected_reauthenticate_duration (default 10000)\n"
               "  --cluster-wait MS         :ClusterWaitTime in milliseconds (default 0)\n"
               "  --portal NAME             a portal name for :portal_list (repeatable)\n"
               "  --allow-save 0|1          :agentAllowSavePassword (default 1); --no-allow-save\n"
               "  --auth-key-bits N         size of the RSA key the password is encrypted with\n"
               "                            (default 2048)\n"
               "  --session-id-length N     length of the session ids it hands out (default 32)\n"
               "  --upgrade-url URL         :DOWNLOAD_URL of an upgrade demand\n"
               "Testing:\n"
               "  --fault RULE              inject a fault (repeatable, see below)\n"
               "  --fault-file FILE         more rules, one per line; the file is read again whenever\n"
               "                            it changes, so faults can be switched while running\n"
               "  --record FILE             append one JSON line per request to FILE\n"
               "\n") +
           GatewayOptions::usage() + "\n" + FaultPlan::usage();
}

} // namespace sentrel::pdpsim
