// sentrel-tunnel-helper: applies the network part of a tunnel that the wrapper
// negotiated. It reads configurations from standard input (an 11-byte length
// header, then the text), brings a TUN device up with the office-mode address,
// routes and DNS, follows updates, and takes everything down when its input
// closes. Notes and errors go to standard error; standard output is closed last.
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>

#include <cerrno>
#include <cstdlib>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "tunnel/helper/TunnelHelper.h"

using namespace sentrel::tunnel;

namespace {

const char kUsage[] =
    "Usage: sentrel-tunnel-helper [--dry-run] [--ifname NAME] [--policy-file PATH] [--log-group N]\n"
    "                            [--mtu N]\n"
    "\n"
    "Reads tunnel configurations from standard input, each an 11-byte header\n"
    "\"0x%08x\\n\" with the length of the text that follows, and applies their\n"
    "network part: a TUN device with the office-mode address and mask, the routes,\n"
    "and the DNS servers and search domains through systemd-resolved. A later\n"
    "configuration changes only what changed; the end of the input (or SIGTERM,\n"
    "SIGINT, SIGHUP) removes everything that was added. Needs CAP_NET_ADMIN.\n"
    "With a UDP port from the gateway it carries the tunnel's packets, ESP in UDP\n"
    "between the device and the gateway; SIGUSR1 prints its counters.\n"
    "\n"
    "  --dry-run      print what each configuration would change, apply nothing\n"
    "  --ifname NAME  name of the TUN device (default sentrel%d: the kernel numbers it)\n"
    "  --policy-file PATH  read desktop firewall policies from this file or FIFO\n"
    "                 (framed like the configurations) and enforce each with nftables\n"
    "                 in table inet sentrel (sentrel-NAME with --ifname) while the\n"
    "                 tunnel is up; with --dry-run print the ruleset instead\n"
    "  --log-group N  the policy's Log and Alert lines to nflog group N (for ulogd)\n"
    "                 instead of the kernel log\n"
    "  --mtu N        the device's MTU (default: what the algorithms leave of 1500)\n"
    "  -h, --help     this text\n"
    "\n"
    "Exit codes: 0 stopped, everything removed; 1 bad usage or a malformed\n"
    "configuration (nothing applied); 2 no CAP_NET_ADMIN (what it would apply is\n"
    "printed); 3 the network could not be configured (nothing left applied).\n";

bool hasNetAdmin() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

// The stop signals arrive on a descriptor the input loop watches, so a signal
// between two reads is never lost.
int stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_CLOEXEC);
}

} // namespace

int main(int argc, char **argv) {
    HelperOptions options;
    int policyFd = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dry-run") {
            options.dryRun = true;
        } else if (arg == "--ifname" && i + 1 < argc) {
            options.deviceName = argv[++i];
        } else if (arg == "--policy-file" && i + 1 < argc) {
            policyFd = open(argv[++i], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (policyFd < 0) {
                std::cerr << "sentrel-tunnel-helper: --policy-file " << argv[i] << ": " << strerror(errno)
                          << "\n";
                return kExitRefused;
            }
        } else if (arg == "--log-group" && i + 1 < argc) {
            char *end = nullptr;
            const long group = strtol(argv[++i], &end, 10);
            if (*argv[i] == '\0' || *end != '\0' || group < 0 || group > 65535) {
                std::cerr << "sentrel-tunnel-helper: --log-group needs a number from 0 to 65535\n";
                return kExitRefused;
            }
            options.logGroup = static_cast<int>(group);
        } else if (arg == "--mtu" && i + 1 < argc) {
            const std::string value = argv[++i];
            options.mtu = value.size() <= 5 && value.find_first_not_of("0123456789") == std::string::npos
                              ? std::atoi(value.c_str())
                              : 0;
            if (options.mtu < 576 || options.mtu > 65535) {
                std::cerr << "sentrel-tunnel-helper: --mtu takes 576 to 65535, not '" << value << "'\n";
                return kExitRefused;
            }
        } else if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return kExitStopped;
        } else {
            std::cerr << "sentrel-tunnel-helper: unknown option " << arg << "\n" << kUsage;
            return kExitRefused;
        }
    }
    if (options.deviceName.empty() || options.deviceName.size() > 15 ||
        options.deviceName.find_first_of("/: \t\n") != std::string::npos) {
        std::cerr << "sentrel-tunnel-helper: not a device name: '" << options.deviceName << "'\n";
        return kExitRefused;
    }
    signal(SIGPIPE, SIG_IGN);
    // SIGUSR1 asks the datapath for its counters, which it reads from a
    // descriptor: blocked before any thread starts, so that none dies of it.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    const int stopFd = stopSignals();
    options.permitted = hasNetAdmin();
    // The D-Bus calls to systemd-resolved want an application object.
    QCoreApplication app(argc, argv);
    ConfigInput input(STDIN_FILENO, stopFd, policyFd);
    const int rc = runHelper(input, options, std::cout, std::cerr);
    std::cout.flush();
    // Whoever started the helper waits for this: everything is removed by now.
    close(STDOUT_FILENO);
    return rc;
}
