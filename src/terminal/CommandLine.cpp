#include "terminal/CommandLine.h"

#include <string_view>

namespace sentrel {

namespace {

constexpr std::string_view kForgetServer = "--forget-server";

} // namespace

CommandLine parseCommandLine(int argc, const char *const *argv) {
    CommandLine options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--terminal") {
            options.terminal = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == kForgetServer || arg.starts_with(std::string(kForgetServer) + "=")) {
            std::string_view host;
            if (arg == kForgetServer) {
                if (i + 1 >= argc) {
                    options.error = "option --forget-server needs a server name or address";
                    return options;
                }
                host = argv[++i];
            } else {
                host = arg.substr(kForgetServer.size() + 1);
            }
            if (host.empty() || host.starts_with("-")) {
                options.error = "option --forget-server needs a server name or address";
                return options;
            }
            options.forgetServers.emplace_back(host);
        } else if (arg.starts_with("-")) {
            options.error = "unknown option " + std::string(arg);
            return options;
        } else {
            options.error = "unexpected argument " + std::string(arg);
            return options;
        }
    }
    return options;
}

const char *usageText() {
    return "Usage: sentrel [--terminal] [--forget-server HOST]...\n"
           "       sentrel --help | --version\n"
           "  --terminal            run the agent with a terminal front end instead of a status icon\n"
           "  --forget-server HOST  forget the certificate approved or rejected for the server HOST,\n"
           "                        so that the agent asks about it again; then exit, or with\n"
           "                        --terminal go on and run\n"
           "  --version             print the version and exit\n"
           "  -h, --help            print this text and exit\n"
           "Exit status: 0 after logging out, 2 for a command line or settings that cannot work,\n"
           "3 when a question could not be answered because standard input is closed.\n";
}

} // namespace sentrel
