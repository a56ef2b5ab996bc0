/*
 * Parses the program's arguments into a CommandLine and supplies the usage text that describes
 * them. parseCommandLine walks argv once, setting flags, the single agent command and the list of
 * servers to forget. It stops at the first bad argument with options.error set, so the other
 * fields then reflect only the arguments before that one. Rules that combine options are checked
 * after the walk.
 */
#include "terminal/CommandLine.h"

#include <string_view>

namespace sentrel {

namespace {

// Accepted both as a separate option followed by its host and as --forget-server=HOST.
constexpr std::string_view kForgetServer = "--forget-server";

// Maps the four agent commands; None means the argument is not one of them, and the parser goes on
// to its other checks.
agent::ClientCommand clientCommand(std::string_view arg) {
    if (arg == "--status") return agent::ClientCommand::Status;
    if (arg == "--connect") return agent::ClientCommand::Connect;
    if (arg == "--disconnect") return agent::ClientCommand::Disconnect;
    if (arg == "--quit") return agent::ClientCommand::Quit;
    return agent::ClientCommand::None;
}

} // namespace

CommandLine parseCommandLine(int argc, const char *const *argv) {
    CommandLine options;
    // argv[0] is the program name and is skipped.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--terminal") {
            options.terminal = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--preferences") {
            options.preferences = true;
        } else if (const agent::ClientCommand command = clientCommand(arg); command != agent::ClientCommand::None) {
            // Repeating the same command is accepted; two different commands are an error.
            if (options.command != agent::ClientCommand::None && options.command != command) {
                options.error = "only one of --status, --connect, --disconnect and --quit at a time";
                return options;
            }
            options.command = command;
        } else if (arg == kForgetServer || arg.starts_with(std::string(kForgetServer) + "=")) {
            std::string_view host;
            if (arg == kForgetServer) {
                if (i + 1 >= argc) {
                    options.error = "option --forget-server needs a server name or address";
                    return options;
                }
                // The next argument is always taken as the host, so in --forget-server --terminal
                // the host is --terminal, which the check below rejects.
                host = argv[++i];
            } else {
                host = arg.substr(kForgetServer.size() + 1);
            }
            // An empty host, as in --forget-server=, or one starting with a dash is rejected, so
            // that no option is ever taken as a server name.
            if (host.empty() || host.starts_with("-")) {
                options.error = "option --forget-server needs a server name or address";
                return options;
            }
            // Each occurrence appends, so several servers can be forgotten in one run; duplicates
            // are kept.
            options.forgetServers.emplace_back(host);
        } else if (arg.starts_with("-")) {
            options.error = "unknown option " + std::string(arg);
            return options;
        } else {
            options.error = "unexpected argument " + std::string(arg);
            return options;
        }
    }
    // Checked only after every argument is read, so the order of options does not matter:
    // --terminal --status fails here with the first message.
    if (options.command != agent::ClientCommand::None &&
        (options.terminal || options.preferences || !options.forgetServers.empty()))
        options.error = "--status, --connect, --disconnect and --quit drive the running agent and take no "
                        "other option";
    else if (options.preferences && options.terminal)
        options.error = "the terminal front end has no preferences window";
    return options;
}

// Returns a string literal that lives for the whole run, so callers need neither free nor copy it.
const char *usageText() {
    return "Usage: sentrel [--terminal] [--forget-server HOST]...\n"
           "       sentrel --preferences\n"
           "       sentrel --status | --connect | --disconnect | --quit\n"
           "       sentrel --help | --version\n"
           "  --terminal            run the agent with a terminal front end instead of a status icon\n"
           "  --forget-server HOST  forget the certificate approved or rejected for the server HOST,\n"
           "                        so that the agent asks about it again; then exit, or with\n"
           "                        --terminal go on and run\n"
           "  --preferences         open the preferences window (of the agent that runs, if one does)\n"
           "  --status              print the running agent's state in one line\n"
           "  --connect             ask the running agent to connect\n"
           "  --disconnect          ask the running agent to log out and stay disconnected\n"
           "  --quit                ask the running agent to log out and quit; waits until it has\n"
           "  --version             print the version and exit\n"
           "  -h, --help            print this text and exit\n"
           "One agent runs per user and settings directory: a second start asks the running one to\n"
           "show itself and exits with status 0.\n"
           "Exit status: 0 after logging out, 2 for a command line or settings that cannot work,\n"
           "3 when a question could not be answered because standard input is closed.\n"
           "--status: 0 connected, 1 not connected, 3 no agent running; --connect, --disconnect\n"
           "and --quit: 0 done, 1 refused, 3 no agent running.\n";
}

} // namespace sentrel
