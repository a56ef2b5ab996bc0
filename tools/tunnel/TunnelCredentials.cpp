/*
 * Gathers what the login needs and stores it in the wrapper through host.set. Secrets come from a
 * named file or from a question without echo; user names come from --user or from a question.
 * obtainSecret and unansweredExit turn an unanswered question into a message and an exit code,
 * which the other commands use as well. The flag set by setStrictSecretFiles applies to every
 * later secret file read.
 */
#include "TunnelCredentials.h"

#include <cstdio>

#include "StopSignals.h"
#include "TunnelExitCodes.h"
#include "trust/PrintableText.h"

namespace tunnelcli {

using sentrel::trust::printable;

namespace {
bool g_strictSecretFiles = false;
}

void setStrictSecretFiles(bool strict) {
    g_strictSecretFiles = strict;
}

int unansweredExit(TerminalPrompt::Answer answer, const std::string &what, const std::string &instead) {
    if (answer == TerminalPrompt::Answer::Interrupted) return kExitInterrupted;
    fprintf(stderr, "sentrel-tunnel: %s is needed and cannot be asked: %s.%s%s\n", what.c_str(),
            TerminalPrompt::reason(answer), instead.empty() ? "" : " Use ", instead.c_str());
    return kExitNoInput;
}

int obtainSecret(const std::string &file, const std::string &prompt, const std::string &what,
                 const std::string &fileOption, SecretBuffer *secret) {
    if (!file.empty()) {
        std::string error;
        if (readSecretFile(file, secret, &error, g_strictSecretFiles)) return kExitOk;
        // A read that fails because of a stop request exits as interrupted, without a message.
        if (StopSignals::requested()) return kExitInterrupted;
        fprintf(stderr, "sentrel-tunnel: %s could not be read: %s\n", what.c_str(), error.c_str());
        return kExitNoInput;
    }
    const TerminalPrompt::Answer answer = TerminalPrompt::askSecret(prompt, secret);
    if (answer == TerminalPrompt::Answer::Given) return kExitOk;
    return unansweredExit(answer, what, fileOption.empty() ? "" : fileOption + " FILE");
}

namespace {

int obtainUser(TunnelHost &host) {
    if (host.options().user.size() > 0) return kExitOk;
    std::string user;
    // An empty answer, such as a bare Enter, is asked again.
    while (user.empty()) {
        const TerminalPrompt::Answer answer = TerminalPrompt::askLine("User name: ", &user);
        if (answer != TerminalPrompt::Answer::Given)
            return unansweredExit(answer, "the user name", "--user NAME");
    }
    host.set("user", user.c_str());
    return kExitOk;
}

} // namespace

int provideLoginCredentials(TunnelHost &host) {
    const TunnelOptions &options = host.options();
    SecretBuffer secret;
    int rc = kExitOk;
    if (options.auth == "p") {
        rc = obtainUser(host);
        if (rc != kExitOk) return rc;
        // The name is read back from the wrapper, so it covers both --user and a typed name.
        const std::string user = printable(ccchl_get(host.wrapper(), "user"));
        rc = obtainSecret(options.passwordFile, "Password for " + user + ": ", "the password",
                          "--password-file", &secret);
        if (rc == kExitOk) host.set("password", secret.c_str());
    } else if (options.auth == "c") {
        rc = obtainSecret(options.p12PasswordFile, "Password of " + printable(options.p12File) + ": ",
                          "the certificate file's password", "--p12-password-file", &secret);
        if (rc == kExitOk) host.set("p12pass", secret.c_str());
    } else if (options.auth == "r") {
        // Method "r" needs only the user name. For any other value, including "t", nothing is
        // asked here and kExitOk is returned.
        rc = obtainUser(host);
    }
    return rc;
}

} // namespace tunnelcli
