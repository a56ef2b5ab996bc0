// sentrel-tunnel: the tunnel client's command line.
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>

#include "GatewayTrust.h"
#include "StopSignals.h"
#include "TunnelCertificates.h"
#include "TunnelConnect.h"
#include "TunnelCredentials.h"
#include "TunnelExitCodes.h"
#include "TunnelHost.h"
#include "TunnelOptions.h"
#include "ccc/ccc.h"

using namespace tunnelcli;

namespace {

// The TunnelHost is built inside this scope, so its wrapper is destroyed before main calls
// ccc_lib_destroy. A wrapper that could not be created is reported as out of memory.
int run(const TunnelOptions &options) {
    TunnelHost host(options);
    if (!host.ok()) {
        fprintf(stderr, "sentrel-tunnel: out of memory\n");
        return kExitFailed;
    }
    switch (options.command) {
    case Command::Verify:
        return establishTrust(host, true);
    case Command::Enroll:
        return runEnroll(host);
    case Command::Renew:
        return runRenew(host);
    case Command::Connect:
        return runConnect(host);
    // Not reached once parsing succeeded without --help or --version, because checkCombination
    // then requires a command; it still ends as a usage failure.
    case Command::None:
        break;
    }
    return kExitUsage;
}

} // namespace

int main(int argc, char **argv) {
    // Passwords, keys and the tunnel's keys live in this process's memory: no
    // core file, and no other process of the user may read that memory.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    TunnelOptions options;
    std::string error;
    if (!parseTunnelOptions(argc, argv, &options, &error)) {
        fprintf(stderr, "sentrel-tunnel: %s\n%s", error.c_str(), tunnelUsageText());
        return kExitUsage;
    }
    if (options.help) {
        fputs(tunnelHelpText(), stdout);
        return kExitOk;
    }
    if (options.version) {
        printf("sentrel-tunnel %s\n", SENTREL_VERSION);
        return kExitOk;
    }
    setStrictSecretFiles(options.strictSecretFiles);
    // Kept alive until main returns, across the library's init, the run and the teardown.
    StopSignals signals;
    installLibraryLog(options.verbose);
    // The log function is installed before the library is initialized and the host created, so any
    // messages they write already follow --verbose.
    ccc_lib_init();
    const int rc = run(options);
    ccc_lib_destroy();
    // Interruption gets its one message here, after the library is shut down; every code is passed
    // on unchanged as the exit status.
    if (rc == kExitInterrupted) fprintf(stderr, "sentrel-tunnel: interrupted\n");
    return rc;
}
