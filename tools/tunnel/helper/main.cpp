// sentrel-tunnel-helper: applies the network part of a tunnel that the wrapper
// negotiated. It reads configurations from standard input (an 11-byte length
// header, then the text), brings a TUN device up with the office-mode address,
// routes and DNS, follows updates, and takes everything down when its input
// closes. Notes and errors go to standard error; standard output is closed last.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "tunnel/helper/Privileges.h"
#include "tunnel/helper/TunnelHelper.h"

using namespace sentrel::tunnel;

namespace {

// Printed to standard output for -h, and to standard error after an unknown option.
const char kUsage[] = "Usage: sentrel-tunnel-helper [--dry-run] [--ifname NAME] [--keep-out ADDRESS]...\n"
                      "                             [--proxy ADDRESS:PORT]... [--policy-file PATH]\n"
                      "                             [--log-group N] [--mtu N]\n"
                      "\n"
                      "Reads tunnel configurations from standard input, each an 11-byte header\n"
                      "\"0x%08x\\n\" with the length of the text that follows, and applies their\n"
                      "network part: a new TUN device with the office-mode address (alone, a /32), the\n"
                      "routes, and the DNS servers and search domains through systemd-resolved. No\n"
                      "route covers the gateway's address, a --keep-out address, multicast, loopback,\n"
                      "0.0.0.0/8 or 255.255.255.255: routes are split around them. A later\n"
                      "configuration changes only what changed, and what the kernel holds is checked\n"
                      "after each. The end of the input (or SIGTERM, SIGINT, SIGHUP) removes\n"
                      "everything that was added. Needs CAP_NET_ADMIN. With a UDP port from the\n"
                      "gateway it carries the tunnel's packets, ESP in UDP between the device and the\n"
                      "gateway; SIGUSR1 prints its counters.\n"
                      "\n"
                      "After each configuration one line goes to standard output: status=applied,\n"
                      "status=planned (--dry-run), status=refused REASON (nothing of it applied) or\n"
                      "status=failed REASON (undone).\n"
                      "\n"
                      "  --dry-run           print what each configuration would change, apply nothing\n"
                      "  --ifname NAME       name of the new TUN device (default sentrel%d: the kernel\n"
                      "                      numbers it); an existing device is refused\n"
                      "  --keep-out ADDRESS  an IPv4 address no route may cover\n"
                      "  --proxy ADDRESS:PORT  the HTTP proxy the gateway is reached through: no\n"
                      "                      route covers ADDRESS, the desktop policy never catches\n"
                      "                      TCP to it on PORT\n"
                      "  --policy-file PATH  read desktop firewall policies from this file or FIFO\n"
                      "                      (framed like the configurations) and enforce each with\n"
                      "                      nftables in table inet sentrel (sentrel-NAME with --ifname)\n"
                      "                      while the tunnel is up; with --dry-run print the ruleset\n"
                      "  --log-group N       the policy's Log and Alert lines to nflog group N (for\n"
                      "                      ulogd) instead of the kernel log\n"
                      "  --mtu N             the device's MTU (default: what the algorithms leave of 1500)\n"
                      "  -h, --help          this text\n"
                      "\n"
                      "Exit codes: 0 stopped, everything removed; 1 bad usage or a malformed\n"
                      "configuration (nothing applied); 2 no CAP_NET_ADMIN (what it would apply is\n"
                      "printed); 3 the network could not be configured (nothing left applied); 4 the\n"
                      "helper holds CAP_NET_ADMIN through its file and the user is neither root nor\n"
                      "a member of the group sentrel-tunnel.\n";

// The stop signals arrive on a descriptor the input loop watches, so a signal
// between two reads is never lost.
int stopSignals() {
    // The stop signals are blocked first; otherwise their default action would end the process
    // before the descriptor could report them.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    // The returned descriptor, -1 if signalfd fails, is the stopFd that ConfigInput watches.
    return signalfd(-1, &set, SFD_CLOEXEC);
}

} // namespace

int main(int argc, char **argv) {
    // These run before any argument is looked at; a non-empty reason from checkCaller ends the run
    // with exit code 4 before any option is read.
    scrubEnvironment();
    const PrivilegeState privileges = dropCapabilities();
    if (const std::string why = checkCaller(privileges); !why.empty()) {
        std::cerr << "sentrel-tunnel-helper: " << why << "\n";
        return kExitNotAllowed;
    }
    HelperOptions options;
    // -1 means no --policy-file was given.
    int policyFd = -1;
    // An option that needs a value matches only when a value follows; otherwise it falls through
    // to the unknown-option branch and exit code 1.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dry-run") {
            options.dryRun = true;
        } else if (arg == "--ifname" && i + 1 < argc) {
            options.deviceName = argv[++i];
        } else if (arg == "--policy-file" && i + 1 < argc) {
            // O_NONBLOCK lets a FIFO be opened before any writer has it open, instead of waiting
            // here.
            policyFd = open(argv[++i], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (policyFd < 0) {
                std::cerr << "sentrel-tunnel-helper: --policy-file " << argv[i] << ": " << strerror(errno)
                          << "\n";
                return kExitRefused;
            }
        } else if (arg == "--log-group" && i + 1 < argc) {
            char *end = nullptr;
            const long group = strtol(argv[++i], &end, 10);
            // On an empty string strtol leaves end at the start, which would pass the *end test,
            // so empty input is refused separately.
            if (*argv[i] == '\0' || *end != '\0' || group < 0 || group > 65535) {
                std::cerr << "sentrel-tunnel-helper: --log-group needs a number from 0 to 65535\n";
                return kExitRefused;
            }
            options.logGroup = static_cast<int>(group);
        } else if (arg == "--mtu" && i + 1 < argc) {
            const std::string value = argv[++i];
            // Allowing at most five digits keeps atoi within range. Anything else becomes 0 and
            // fails the check below, so "1400" is taken while "1e3" or "-1" is refused.
            options.mtu = value.size() <= 5 && value.find_first_not_of("0123456789") == std::string::npos
                              ? std::atoi(value.c_str())
                              : 0;
            // 576 is the smallest datagram every IPv4 host must accept.
            if (options.mtu < 576 || options.mtu > 65535) {
                std::cerr << "sentrel-tunnel-helper: --mtu takes 576 to 65535, not '" << value << "'\n";
                return kExitRefused;
            }
        } else if (arg == "--keep-out" && i + 1 < argc) {
            in_addr a{};
            if (inet_pton(AF_INET, argv[++i], &a) != 1) {
                std::cerr << "sentrel-tunnel-helper: not an IPv4 address: '" << argv[i] << "'\n";
                return kExitRefused;
            }
            // Addresses are kept in host byte order, as the Route values are.
            options.keepOut.push_back(ntohl(a.s_addr));
        } else if (arg == "--proxy" && i + 1 < argc) {
            const std::string value = argv[++i];
            const size_t colon = value.rfind(':');
            const std::string port = colon == std::string::npos ? std::string() : value.substr(colon + 1);
            in_addr a{};
            const long number = port.size() <= 5 && !port.empty() &&
                                        port.find_first_not_of("0123456789") == std::string::npos
                                    ? std::atol(port.c_str())
                                    : 0;
            if (colon == std::string::npos || inet_pton(AF_INET, value.substr(0, colon).c_str(), &a) != 1 ||
                number < 1 || number > 65535) {
                std::cerr << "sentrel-tunnel-helper: --proxy takes an IPv4 address and a port, as "
                             "192.0.2.8:3128, not '"
                          << value << "'\n";
                return kExitRefused;
            }
            // A proxy is also a keep-out address, so no route can send the control connection into
            // the tunnel it carries.
            options.keepOut.push_back(ntohl(a.s_addr));
            options.proxies.emplace_back(ntohl(a.s_addr), static_cast<uint16_t>(number));
        } else if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return kExitStopped;
        } else {
            std::cerr << "sentrel-tunnel-helper: unknown option " << arg << "\n" << kUsage;
            return kExitRefused;
        }
    }
    // Linux device names fit in 15 bytes plus the terminating NUL, and the refused characters
    // cannot appear in one. The check runs after all options, so it also covers the default name.
    if (options.deviceName.empty() || options.deviceName.size() > 15 ||
        options.deviceName.find_first_of("/: \t\n") != std::string::npos) {
        std::cerr << "sentrel-tunnel-helper: not a device name: '" << options.deviceName << "'\n";
        return kExitRefused;
    }
    // A write to a closed pipe then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    // SIGUSR1 asks the datapath for its counters, which it reads from a
    // descriptor: blocked before any thread starts, so that none dies of it.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    // Both signal masks are set before QCoreApplication and runHelper run, and any thread started
    // afterwards inherits them.
    const int stopFd = stopSignals();
    // Without CAP_NET_ADMIN, runHelper only prints the plan and exits 2.
    options.permitted = privileges.netAdmin;
    // The D-Bus calls to systemd-resolved want an application object.
    QCoreApplication app(argc, argv);
    // One reader serves configurations from standard input, the stop signals and the optional
    // policy descriptor.
    ConfigInput input(STDIN_FILENO, stopFd, policyFd);
    const int rc = runHelper(input, options, std::cout, std::cerr);
    // Status lines still buffered must reach the descriptor before it is closed.
    std::cout.flush();
    // Whoever started the helper waits for this: everything is removed by now.
    close(STDOUT_FILENO);
    // runHelper's exit code becomes the process's: 0 to 3, since 4 can only come from checkCaller
    // above.
    return rc;
}
