/*
 * Turns argv into TunnelOptions in one pass, then checks the result as a whole. A word not
 * starting with '-' names the command, and fixed flags are set directly. Any other option is first
 * matched against the refused secret options, then looked up in kValueOptions. It takes its value
 * after '=' or from the next argument and goes to Parser::apply, which validates it, stores it and
 * records its name. checkCombination runs last, when every option is known, and tests each
 * recorded option against the command's bit and the option pairs that need or exclude each other.
 */
#include "TunnelOptions.h"

#include <cctype>
#include <cstring>
#include <string_view>

namespace tunnelcli {

namespace {

// There is one bit per command, and kValueOptions gives each option the set of commands it applies
// to as a mix of these bits.
enum CommandMask : unsigned {
    kVerify = 1u << 0,
    kEnroll = 1u << 1,
    kRenew = 1u << 2,
    kConnect = 1u << 3,
    kAll = kVerify | kEnroll | kRenew | kConnect,
};

unsigned maskOf(Command command) {
    switch (command) {
    case Command::Verify:
        return kVerify;
    case Command::Enroll:
        return kEnroll;
    case Command::Renew:
        return kRenew;
    case Command::Connect:
        return kConnect;
    case Command::None:
        break;
    }
    // Command::None gets no bit; checkCombination fails on a missing command before it looks at
    // any mask.
    return 0;
}

struct OptionSpec {
    const char *name;
    unsigned commands;
};

// These options take a value. A name absent here is an unknown option unless it is one of the
// flags handled in parseTunnelOptions.
constexpr OptionSpec kValueOptions[] = {
    {"--host", kAll},
    {"--port", kAll},
    {"--proxy", kAll},
    {"--fingerprint", kAll},
    {"--cn", kAll},
    {"--known-gateways", kAll},
    {"--auth", kConnect},
    {"--user", kConnect},
    {"--p12", kEnroll | kRenew | kConnect},
    {"--password-file", kConnect},
    {"--p12-password-file", kEnroll | kRenew | kConnect},
    {"--regkey-file", kEnroll},
    {"--cert", kConnect},
    {"--key", kConnect},
    {"--helper", kConnect},
    {"--helper-arg", kConnect},
};

// Options that would put a secret where every local user can read it
// (/proc/PID/cmdline, shell history): refused, with the way that works.
struct RefusedSecret {
    const char *name;
    const char *instead;
};
constexpr RefusedSecret kRefusedSecrets[] = {
    {"--password", "--password-file FILE"},
    {"--p12pass", "--p12-password-file FILE"},
    {"--p12-password", "--p12-password-file FILE"},
    {"--regkey", "--regkey-file FILE"},
};

bool validHostText(const std::string &host) {
    // Only letters, digits, '.', '-' and '_' pass, under 128 bytes. "gw-1.example" passes, while
    // "gw:443" or an IPv6 address fails because ':' is not allowed.
    if (host.empty() || host.size() >= 128) return false;
    for (unsigned char c : host)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
    return true;
}

bool parsePort(const std::string &text, int *port) {
    // Five digits at most keep the value at or below 99999, so the int cannot overflow. "0" and
    // "70000" fail the range check, "00443" is read as 443, and *port is written only on success.
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (unsigned char c : text) {
        if (!std::isdigit(c)) return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    *port = value;
    return true;
}

bool printableText(const std::string &text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

struct Parser {
    TunnelOptions *options;
    std::string *error;
    std::vector<std::string> seen; // value options given, for the per-command check

    bool fail(const std::string &text) {
        *error = text;
        return false;
    }

    bool apply(const std::string &name, const std::string &value) {
        TunnelOptions &o = *options;
        if (name == "--host") {
            if (!validHostText(value))
                return fail("--host needs a host name or IPv4 address, not '" + value + "'");
            o.host = value;
        } else if (name == "--port") {
            if (!parsePort(value, &o.port))
                return fail("--port needs a number from 1 to 65535, not '" + value + "'");
        } else if (name == "--proxy") {
            // The value splits at its last colon: "proxy.lan:3128" gives host "proxy.lan" and port
            // 3128. The host part cannot hold ':', so only one colon can pass, and the port is
            // parsed only when the host part is valid.
            const size_t colon = value.rfind(':');
            if (colon == std::string::npos || !validHostText(value.substr(0, colon)) ||
                !parsePort(value.substr(colon + 1), &o.proxyPort))
                return fail("--proxy needs HOST:PORT, not '" + value + "'");
            o.proxyHost = value.substr(0, colon);
        } else if (name == "--fingerprint") {
            // The fingerprint is stored in normalized form; an empty result means the text was not
            // twelve words of letters.
            o.fingerprint = normalizedFingerprint(value);
            if (o.fingerprint.empty()) return fail("--fingerprint needs the twelve words the gateway shows");
        } else if (name == "--cn") {
            if (value.empty() || value.size() >= 256 || !printableText(value))
                return fail("--cn needs the common name of the gateway's certificate");
            o.cn = value;
        } else if (name == "--auth") {
            if (value != "p" && value != "c" && value != "t" && value != "r")
                return fail("--auth needs p (password), c (certificate file), t (certificate and key "
                            "files held by this program) or r (challenge), not '" +
                            value + "'");
            o.auth = value;
        } else if (name == "--user") {
            if (value.empty() || !printableText(value)) return fail("--user needs a user name");
            o.user = value;
        } else if (name == "--helper-arg") {
            // This is the only option that adds up when repeated and the only one whose value may
            // be empty; every other option keeps its last value.
            o.helperArgs.push_back(value);
        } else {
            if (value.empty()) return fail(name + " needs a file name");
            // Only the file options reach this branch, and the last alternative stands for
            // --helper, the one value option not named above.
            std::string *target = name == "--known-gateways"      ? &o.knownGatewaysFile
                                  : name == "--p12"               ? &o.p12File
                                  : name == "--password-file"     ? &o.passwordFile
                                  : name == "--p12-password-file" ? &o.p12PasswordFile
                                  : name == "--regkey-file"       ? &o.regkeyFile
                                  : name == "--cert"              ? &o.certFile
                                  : name == "--key"               ? &o.keyFile
                                                                  : &o.helperPath;
            *target = value;
        }
        seen.push_back(name);
        return true;
    }

    bool setCommand(const std::string &word) {
        static const std::pair<const char *, Command> kCommands[] = {{"verify", Command::Verify},
                                                                     {"enroll", Command::Enroll},
                                                                     {"renew", Command::Renew},
                                                                     {"connect", Command::Connect}};
        if (options->command != Command::None)
            return fail("one command at a time; unexpected argument '" + word + "'");
        for (const auto &[name, command] : kCommands)
            if (word == name) {
                options->command = command;
                return true;
            }
        return fail("unknown command '" + word + "' (verify, enroll, renew or connect)");
    }

    // What a command needs and what does not belong to it.
    bool checkCombination() {
        TunnelOptions &o = *options;
        // --help and --version skip every check below, so they succeed without a command or beside
        // options foreign to it.
        if (o.help || o.version) return true;
        if (o.command == Command::None) return fail("a command is needed: verify, enroll, renew or connect");
        const unsigned mask = maskOf(o.command);
        // Each recorded value option is tested against the command's bit, so --regkey-file given
        // with connect fails here.
        for (const std::string &name : seen)
            for (const OptionSpec &spec : kValueOptions)
                if (name == spec.name && !(spec.commands & mask))
                    return fail(name + " does not apply to " + commandName(o.command));
        if (o.host.empty()) return fail("--host is needed: the gateway's host name or address");
        if (o.fingerprint.empty() != o.cn.empty())
            return fail("--fingerprint and --cn go together: both name the gateway you approve");
        if ((o.command == Command::Enroll || o.command == Command::Renew) && o.p12File.empty())
            return fail(std::string("--p12 FILE is needed: the certificate file to ") +
                        (o.command == Command::Enroll ? "write" : "renew"));
        // Connect takes each credential option only with its --auth letter, and auth defaults to
        // p. --auth c requires --p12 and alone allows --p12-password-file. --cert and --key belong
        // to t, and --password-file belongs to p.
        if (o.command == Command::Connect) {
            if (o.auth == "c" && o.p12File.empty()) return fail("--auth c needs --p12 FILE");
            if (o.auth != "c" && !o.p12File.empty()) return fail("--p12 is for --auth c");
            if (o.auth != "c" && !o.p12PasswordFile.empty())
                return fail("--p12-password-file is for --auth c");
            if (o.auth == "t" && (o.certFile.empty() || o.keyFile.empty()))
                return fail("--auth t needs --cert FILE and --key FILE");
            if (o.auth != "t" && (!o.certFile.empty() || !o.keyFile.empty()))
                return fail("--cert and --key are for --auth t");
            if (o.auth != "p" && !o.passwordFile.empty()) return fail("--password-file is for --auth p");
            if ((o.auth == "c" || o.auth == "t") && !o.user.empty())
                return fail("--user does not apply to a certificate login: the certificate names the user");
        } else if (!o.desktopPolicy) {
            // Flags are not recorded in seen, so --no-desktop-policy is checked here, and every
            // command but connect refuses it.
            return fail(std::string("--no-desktop-policy does not apply to ") + commandName(o.command));
        }
        return true;
    }
};

} // namespace

std::string normalizedFingerprint(const std::string &text) {
    std::string out;
    int words = 0;
    bool inWord = false;
    for (unsigned char c : text) {
        if (std::isspace(c)) {
            inWord = false;
            continue;
        }
        // Any byte that is neither white space nor a letter empties the whole result.
        if (!std::isalpha(c)) return {};
        if (!inWord) {
            // A blank goes in only before each word after the first, so every run of white space,
            // leading and trailing included, becomes at most one blank: "  ab   cd " becomes "AB
            // CD".
            if (words++ > 0) out += ' ';
            inWord = true;
        }
        out += char(std::toupper(c));
    }
    // Exactly twelve words are needed, and the result must stay under 64 bytes; with eleven blanks
    // that leaves at most 52 letters.
    if (words != 12 || out.size() >= 64) return {};
    return out;
}

const char *commandName(Command command) {
    switch (command) {
    case Command::Verify:
        return "verify";
    case Command::Enroll:
        return "enroll";
    case Command::Renew:
        return "renew";
    case Command::Connect:
        return "connect";
    case Command::None:
        break;
    }
    return "";
}

bool parseTunnelOptions(int argc, const char *const *argv, TunnelOptions *options, std::string *error) {
    Parser parser{options, error, {}};
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Every argument after "--", and any empty argument, is taken as a command word; an empty
        // one then fails as an unknown command.
        if (optionsEnded || arg.empty() || arg[0] != '-') {
            if (!parser.setCommand(arg)) return false;
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "-h" || arg == "--help") {
            options->help = true;
        } else if (arg == "--version") {
            options->version = true;
        } else if (arg == "-v" || arg == "--verbose") {
            ++options->verbose;
        } else if (arg == "-vv") {
            // Only the exact forms -v and -vv count; "-vvv" falls through to the unknown-option
            // path.
            options->verbose += 2;
        } else if (arg == "--no-desktop-policy") {
            options->desktopPolicy = false;
        } else if (arg == "--strict-secret-files") {
            options->strictSecretFiles = true;
        } else {
            const size_t eq = arg.find('=');
            const std::string name = arg.substr(0, eq);
            // This check runs before the lookup, so a refused secret option, with or without
            // "=value", gets the way to give the secret rather than "unknown option".
            for (const RefusedSecret &refused : kRefusedSecrets)
                if (name == refused.name)
                    return parser.fail(name + " is not taken: a secret on the command line can be read by " +
                                       "every local user. Type it when asked, or use " + refused.instead);
            const OptionSpec *spec = nullptr;
            for (const OptionSpec &candidate : kValueOptions)
                if (name == candidate.name) spec = &candidate;
            if (!spec) return parser.fail("unknown option " + name);
            std::string value;
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
            } else if (i + 1 < argc) {
                // The next argument becomes the value even if it starts with '-', so "--cn --port"
                // takes "--port" as the common name.
                value = argv[++i];
            } else {
                return parser.fail(name + " needs a value");
            }
            if (!parser.apply(name, value)) return false;
        }
    }
    return parser.checkCombination();
}

} // namespace tunnelcli
