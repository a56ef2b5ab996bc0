// The enroll and renew commands: a new client certificate for a registration
// key, and the renewal of one in place.
#include "TunnelCertificates.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "GatewayTrust.h"
#include "TunnelCredentials.h"
#include "TunnelExitCodes.h"
#include "trust/PrintableText.h"

namespace tunnelcli {

using sentrel::trust::printable;

namespace {

// The new file's password: from the file option (it must meet the rule), or
// typed twice on the terminal until it meets the rule and both agree.
int obtainNewPassword(const TunnelOptions &options, SecretBuffer *password) {
    // A password file is read once with no repeat entry. If its password fails the rule, the
    // command fails instead of falling back to the terminal.
    if (!options.p12PasswordFile.empty()) {
        const int rc = obtainSecret(options.p12PasswordFile, "", "the certificate file's password",
                                    "--p12-password-file", password);
        if (rc != kExitOk) return rc;
        // ccc_is_valid_password returns 0 for a password that meets the rule.
        if (ccc_is_valid_password(password->c_str()) == 0) return kExitOk;
        fprintf(stderr, "sentrel-tunnel: the password in %s cannot protect a certificate file. %s.\n",
                options.p12PasswordFile.c_str(), ccc_password_constraint());
        return kExitFailed;
    }
    fprintf(stderr, "Choose a password for the new certificate file. %s.\n", ccc_password_constraint());
    for (;;) {
        // An empty file name makes obtainSecret ask on the terminal. No terminal, closed input or
        // a stop request ends the loop with that exit code.
        int rc = obtainSecret("", "New certificate file password: ", "the certificate file's password",
                              "--p12-password-file", password);
        if (rc != kExitOk) return rc;
        if (ccc_is_valid_password(password->c_str()) != 0) {
            fprintf(stderr, "That password does not meet the rule. %s.\n", ccc_password_constraint());
            // A password that fails the rule is asked for again before any repeat is asked.
            continue;
        }
        SecretBuffer again;
        rc = obtainSecret("", "Repeat the password: ", "the certificate file's password",
                          "--p12-password-file", &again);
        if (rc != kExitOk) return rc;
        if (again.equals(*password)) return kExitOk;
        // On a mismatch, both entries are asked for again from the start.
        fprintf(stderr, "The passwords differ; please choose it again.\n");
    }
}

bool exists(const std::string &path) {
    struct stat st {};
    // lstat does not follow links, so a symlink at the path, even a dangling one, counts as
    // existing. Any lstat error counts as absent.
    return lstat(path.c_str(), &st) == 0;
}

} // namespace

bool TunnelHost::enroll() {
    // The wrapper's call returns 0 on success; the reason for a failure is read afterwards through
    // failure().
    return ccchl_enroll(wrapper_) == 0;
}

bool TunnelHost::renew() {
    return ccchl_renew(wrapper_) == 0;
}

int runEnroll(TunnelHost &host) {
    const TunnelOptions &options = host.options();
    // Checked first, so nothing is asked and no trust is set up when enrollment would be refused
    // anyway.
    if (exists(options.p12File)) {
        fprintf(stderr,
                "sentrel-tunnel: %s already exists. Enrollment writes a new certificate file and never\n"
                "replaces one: choose another --p12 path, or renew the certificate in it with\n"
                "'sentrel-tunnel renew'.\n",
                printable(options.p12File).c_str());
        return kExitFailed;
    }
    int rc = establishTrust(host, false);
    if (rc != kExitOk) return rc;
    SecretBuffer regkey;
    rc = obtainSecret(options.regkeyFile, "Registration key: ", "the registration key", "--regkey-file",
                      &regkey);
    if (rc != kExitOk) return rc;
    SecretBuffer password;
    rc = obtainNewPassword(options, &password);
    if (rc != kExitOk) return rc;
    // Both secrets are handed to the wrapper and wiped here before the network step, so they are
    // not held during it.
    host.set("regkey", regkey.c_str());
    host.set("p12pass", password.c_str());
    regkey.wipe();
    password.wipe();

    fprintf(stderr, "Enrolling at %s...\n", host.gatewayName().c_str());
    if (!host.enroll()) {
        fprintf(stderr, "sentrel-tunnel: enrollment at %s failed: %s\n", host.gatewayName().c_str(),
                host.failure().c_str());
        return kExitFailed;
    }
    // Only the result goes to standard output; progress and errors go to standard error.
    printf("Certificate written to %s\n", printable(options.p12File).c_str());
    return kExitOk;
}

int runRenew(TunnelHost &host) {
    const TunnelOptions &options = host.options();
    // A missing file is reported with the ENOENT text, for example "sentrel-tunnel: /tmp/a.p12: No
    // such file or directory".
    if (!exists(options.p12File)) {
        fprintf(stderr, "sentrel-tunnel: %s: %s\n", printable(options.p12File).c_str(), strerror(ENOENT));
        return kExitFailed;
    }
    int rc = establishTrust(host, false);
    if (rc != kExitOk) return rc;
    SecretBuffer password;
    // The existing file's password is asked once, with no rule check and no repeat.
    rc = obtainSecret(options.p12PasswordFile, "Password of " + printable(options.p12File) + ": ",
                      "the certificate file's password", "--p12-password-file", &password);
    if (rc != kExitOk) return rc;
    host.set("p12pass", password.c_str());
    password.wipe();

    fprintf(stderr, "Renewing the certificate at %s...\n", host.gatewayName().c_str());
    if (!host.renew()) {
        fprintf(stderr, "sentrel-tunnel: renewal at %s failed: %s\n", host.gatewayName().c_str(),
                host.failure().c_str());
        return kExitFailed;
    }
    printf("Certificate in %s renewed\n", printable(options.p12File).c_str());
    return kExitOk;
}

} // namespace tunnelcli
