/*
 * Runs the connect command. It checks the desktop policy exemption and the helper, sets up trust,
 * gathers credentials and logs in, then hands each session to a helper process through the
 * wrapper. TunnelRun holds the helper's argument vector, output descriptor and pid, relays its
 * output, picks out its status lines and passes the desktop policy through PolicyChannel. keepUp
 * calls TunnelRun::follow until the time rekeyTime gives, then logs in again for fresh keys and
 * sends the new configuration. It stops the helper on a stop request, on the helper's end or on
 * key expiry. send must come before follow, because send fetches the descriptor and pid that
 * follow uses.
 */
#include "TunnelConnect.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "CertificateToken.h"
#include "DesktopPolicySource.h"
#include "GatewayTrust.h"
#include "PolicyChannel.h"
#include "PolicyExemption.h"
#include "StopSignals.h"
#include "TunnelCredentials.h"
#include "TunnelExitCodes.h"
#include "trust/PrintableText.h"

namespace tunnelcli {

using sentrel::trust::printable;

namespace {

// The gateway asks for the user again when the keys have less than this left.
constexpr long long kReauthWindow = 900;
// With keys that expire in 3600 seconds, the rekey runs 900 + 60 seconds before expiry, 2640
// seconds from now.
constexpr long long kRekeyMargin = 60;
// After a failed renewal, the next attempt is at most this many seconds away.
constexpr long long kRetryDelay = 30;

std::string dotted(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
           std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

std::string localTime(long long when) {
    const time_t t = static_cast<time_t>(when);
    struct tm parts {};
    localtime_r(&t, &parts);
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

void describe(ccc_session *s) {
    uint32_t address = 0, mask = 0;
    // An address of 0 means the session has no office-mode address, so no line is printed.
    if (ccc_net_params(s, &address, &mask, nullptr, nullptr, nullptr, nullptr) >= 0 && address != 0)
        fprintf(stderr, "Office-mode address %s netmask %s\n", dotted(address).c_str(), dotted(mask).c_str());
    fprintf(stderr, "Keys valid until %s\n", localTime(ccc_expiration(s)).c_str());
}

std::string describeStatus(int status) {
    // A status of -1, where nothing was waited for, gives "status unknown".
    if (status >= 0 && WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (status >= 0 && WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status unknown";
}

// The helper and its output, relayed to standard output while the tunnel is up.
// After each configuration the helper says on a line of its own whether it was
// applied ("status=applied", "status=planned" on a dry run) or not
// ("status=refused REASON", "status=failed REASON"); those lines are read here
// and not relayed.
class TunnelRun {
public:
    TunnelRun(TunnelHost &host, std::vector<std::string> argv, PolicyChannel *policy)
        : host_(host), argvText_(std::move(argv)), policy_(policy) {
        // argv_ points into the strings of argvText_, so argvText_ is filled only here and never
        // changed. The trailing null ends the list as a C argument vector.
        for (std::string &arg : argvText_)
            argv_.push_back(arg.data());
        argv_.push_back(nullptr);
    }

    enum class Event { Deadline, Stop, Ended, Status };

    // Hands the session's configuration to the helper (starting it the first
    // time) and waits for its verdict. kExitOk once it is applied; otherwise
    // the exit code after saying why.
    int send(ccc_session *s, const char *what) {
        if (ccchl_tunnel(host_.wrapper(), s, argv_.data()) != 0) {
            fprintf(stderr, "sentrel-tunnel: the tunnel helper %s: %s\n", what, host_.failure().c_str());
            return kExitHelper;
        }
        // follow reads output_ and reaps pid_, so both are fetched again after every hand-over.
        ccchl_tunnel_proc_params(host_.wrapper(), &output_, &pid_);
        std::string verdict;
        int status = -1;
        // With no deadline, Deadline comes only from a failed poll. Any status line ends the wait,
        // even one that is not a success.
        switch (follow(-1, &verdict, &status)) {
        case Event::Stop:
            return kExitInterrupted;
        case Event::Ended:
        case Event::Deadline:
            fprintf(stderr, "sentrel-tunnel: the tunnel helper %s: it ended (%s)\n", what,
                    describeStatus(status).c_str());
            return kExitHelper;
        case Event::Status:
            break;
        }
        if (verdict == "applied" || verdict == "planned") {
            // A dry run's "planned" counts as success; planned() reports it afterwards.
            planned_ = verdict == "planned";
            return kExitOk;
        }
        // Any other verdict, such as "refused" or "failed" with its reason, is shown through
        // printable and fails the call.
        fprintf(stderr, "sentrel-tunnel: the tunnel helper %s: %s\n", what, printable(verdict).c_str());
        return kExitHelper;
    }
    bool planned() const { return planned_; }

    // The desktop policy that applies to the user, when this is the first or
    // the gateway changed it (policy_changed).
    void sendPolicy(ccc_session *s, bool first) {
        if (!policy_) return;
        bool changed = false;
        const sentrel::tunnel::DesktopPolicy policy =
            desktopPolicyOf(s, static_cast<uint16_t>(host_.options().port), &changed);
        // After the first time, only a policy that the gateway changed is sent again.
        if (!first && !changed) return;
        policy_->send(sentrel::tunnel::writePolicy(policy));
        fprintf(stderr, "Desktop policy %s: %zu rules apply to you\n", printable(policy.id).c_str(),
                policy.rules.size());
    }

    // Relays the helper's output until the deadline (-1: none), a stop request,
    // the helper's end (its exit status in *status) or, when verdict is given,
    // its next status line (the text after "status=" in *verdict).
    Event follow(long long deadline, std::string *verdict, int *status) {
        for (;;) {
            // Only complete lines are taken from pending_; a partial line waits for more output.
            // With no verdict pointer, as in keepUp, status lines are dropped.
            for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
                const std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                // rfind from position 0 tests whether the line starts with "status=".
                if (line.rfind("status=", 0) != 0) {
                    fprintf(stdout, "%s\n", printable(line).c_str());
                    fflush(stdout);
                } else if (verdict) {
                    *verdict = line.substr(7);
                    return Event::Status;
                }
            }
            if (StopSignals::requested()) return Event::Stop;
            // With no deadline, left stays 60, so the poll below wakes every 60 seconds and never
            // returns Deadline. With a deadline 100 seconds away, it polls for 60 and then for 40.
            const long long left = deadline < 0 ? 60 : deadline - time(nullptr);
            if (left <= 0) return Event::Deadline;
            // poll ignores entries with descriptor -1, so a missing stop pipe or policy channel
            // just drops out.
            pollfd fds[3] = {{StopSignals::readFd(), POLLIN, 0},
                             {output_, POLLIN, 0},
                             {policy_ ? policy_->pendingFd() : -1, POLLOUT, 0}};
            const int n = poll(fds, 3, int(std::min<long long>(left, 60) * 1000));
            // A poll failure other than EINTR ends the wait as Deadline; EINTR loops back to the
            // stop check.
            if (n < 0 && errno != EINTR) return Event::Deadline;
            // Any event on the policy descriptor lets flush() write what the channel has queued.
            if (n > 0 && fds[2].revents) policy_->flush();
            // On a timeout, or with no event on the output, the loop goes back to check the stop
            // request and the deadline.
            if (n <= 0 || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t got = read(output_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got > 0) {
                pending_.append(buffer, size_t(got));
                continue;
            }
            *status = -1;
            if (pid_ > 0) waitpid(pid_, status, 0);
            pid_ = -1;
            return Event::Ended;
        }
    }

    bool stop() {
        fprintf(stderr, "Stopping the tunnel...\n");
        const int pid = pid_;
        // The pid is taken before the wrapper call and reaped after it, so the helper does not
        // stay a zombie.
        const bool stopped = ccchl_tunnel(host_.wrapper(), nullptr, nullptr) == 0;
        if (pid > 0) waitpid(pid, nullptr, 0);
        pid_ = -1;
        return stopped;
    }

private:
    TunnelHost &host_;
    std::vector<std::string> argvText_;
    std::vector<char *> argv_;
    PolicyChannel *policy_;
    std::string pending_;
    int output_ = -1;
    int pid_ = -1;
    bool planned_ = false;
};

int loginFailed(TunnelHost &host, const char *what) {
    // A stop request during login counts before the gateway's failure, so Ctrl-C ends with the
    // interrupted code.
    if (StopSignals::requested()) return kExitInterrupted;
    // An unanswered challenge question is reported in place of the gateway's failure text.
    if (host.unanswered() != TerminalPrompt::Answer::Given)
        return unansweredExit(host.unanswered(), "the answer to the gateway's challenge", "");
    fprintf(stderr, "sentrel-tunnel: %s %s failed: %s\n", what, host.gatewayName().c_str(),
            host.failure().c_str());
    return kExitFailed;
}

// Keeps the tunnel up until a stop request; renews the keys on time.
int keepUp(TunnelHost &host, TunnelRun &run, ccc_session *s) {
    long long expiration = ccc_expiration(s);
    long long next = rekeyTime(time(nullptr), expiration);
    for (;;) {
        int status = -1;
        // follow returns at the rekey time or on a stop request; only the helper's end is handled
        // here. A stop breaks out below, and a reached deadline goes on to the renewal.
        if (run.follow(next, nullptr, &status) == TunnelRun::Event::Ended) {
            fprintf(stderr, "sentrel-tunnel: the tunnel helper ended (%s)\n", describeStatus(status).c_str());
            run.stop();
            return kExitHelper;
        }
        if (StopSignals::requested()) break;
        fprintf(stderr, "Renewing the tunnel's keys...\n");
        // A new login gives fresh keys; on success, its session replaces the old one for the rest
        // of the loop.
        if (ccc_session *renewed = host.connect()) {
            s = renewed;
            // An update the helper did not apply leaves the tunnel unlike what
            // the gateway now expects (another address, other routes): stop.
            const int sent = run.send(s, "did not take the new keys");
            // A stop during the hand-over takes the normal stop path below.
            if (sent == kExitInterrupted) break;
            if (sent != kExitOk) {
                run.stop();
                return sent;
            }
            run.sendPolicy(s, false);
            describe(s);
            expiration = ccc_expiration(s);
            next = rekeyTime(time(nullptr), expiration);
            continue;
        }
        if (StopSignals::requested()) break;
        const long long now = time(nullptr);
        fprintf(stderr, "sentrel-tunnel: renewing the keys failed: %s\n", host.failure().c_str());
        // A failed renewal is retried until the keys' expiry, then the tunnel is stopped.
        if (now >= expiration) {
            fprintf(stderr, "sentrel-tunnel: the tunnel's keys have expired\n");
            run.stop();
            return kExitFailed;
        }
        // With now 1000 and expiration 1100, the next try is min(1030, max(1001, 1050)), which is
        // 1030. With expiration 1020, it is min(1030, max(1001, 1010)), which is 1010. So a retry
        // never waits past half the remaining time, and always waits at least 1 second.
        next = std::min(now + kRetryDelay, std::max(now + 1, (now + expiration) / 2));
        fprintf(stderr, "Trying again at %s\n", localTime(next).c_str());
    }
    const bool stopped = run.stop();
    fprintf(stderr,
            stopped ? "Tunnel stopped.\n" : "sentrel-tunnel: the tunnel helper did not stop cleanly\n");
    return stopped ? kExitOk : kExitHelper;
}

} // namespace

long long rekeyTime(long long now, long long expiration) {
    const long long left = expiration - now;
    // With now 0 and expiration 3600, left is 3600, which is above 960, so the rekey is at 2640.
    // With expiration 600, it is at 300, half way.
    if (left > kReauthWindow + kRekeyMargin) return expiration - kReauthWindow - kRekeyMargin;
    // The rekey is never sooner than 2 seconds, even when the keys have already expired and left
    // is negative.
    return now + std::max(2LL, left / 2);
}

std::string helperPath(const TunnelOptions &options) {
    if (!options.helperPath.empty()) return options.helperPath;
    std::vector<char> self(PATH_MAX + 1);
    // readlink does not end the text with a null, so its length n is used. If readlink fails, the
    // helper is looked for in the current directory.
    const ssize_t n = readlink("/proc/self/exe", self.data(), PATH_MAX);
    std::string dir = ".";
    if (n > 0) {
        const std::string path(self.data(), size_t(n));
        dir = path.substr(0, path.rfind('/'));
    }
    // For example, /usr/bin/sentrel-tunnel gives /usr/bin/sentrel-tunnel-helper.
    return dir + "/sentrel-tunnel-helper";
}

int runConnect(TunnelHost &host) {
    const TunnelOptions &options = host.options();
    // Asked before anything is sent: the gateway's policy is the
    // administrator's, and only those they name may leave it out.
    if (!options.desktopPolicy && !thisUserMayIgnoreDesktopPolicy()) {
        fprintf(stderr,
                "sentrel-tunnel: --no-desktop-policy is for root and the members of the group %s; "
                "ask your administrator. Without it the gateway's desktop policy is enforced.\n",
                kPolicyExemptGroup);
        return kExitUsage;
    }
    const std::string helper = helperPath(options);
    // Checked before login, so a missing helper fails before anything is sent to the gateway.
    if (access(helper.c_str(), X_OK) != 0) {
        fprintf(stderr, "sentrel-tunnel: the tunnel helper %s cannot be run: %s\n", helper.c_str(),
                strerror(errno));
        return kExitHelper;
    }
    int rc = establishTrust(host, false);
    if (rc != kExitOk) return rc;
    rc = provideLoginCredentials(host);
    if (rc != kExitOk) return rc;
    CertificateToken token;
    if (options.auth == "t") {
        rc = token.load(options.certFile, options.keyFile);
        if (rc != kExitOk) return rc;
        // The setup keeps a reference to token, so token must outlive every connect, including
        // each renewal in keepUp; both run before this function returns.
        host.setCertTokenSetup([&token](ccc_session *session) { return token.install(session); });
    }

    fprintf(stderr, "Logging in to %s...\n", host.gatewayName().c_str());
    ccc_session *s = host.connect();
    if (!s) return loginFailed(host, "the login to");
    // A stop request that arrives while logging in ends before the helper is started.
    if (StopSignals::requested()) return kExitInterrupted;
    fprintf(stderr, "Connected to %s\n", host.gatewayName().c_str());
    describe(s);

    std::vector<std::string> argv{helper};
    argv.insert(argv.end(), options.helperArgs.begin(), options.helperArgs.end());
    // The helper keeps the gateway's address out of every route and the
    // tunnel's own traffic out of the desktop policy; the proxy's it learns here.
    if (s->proxy_addr != 0)
        argv.insert(argv.end(), {"--proxy", dotted(s->proxy_addr) + ":" +
                                                std::to_string(s->proxy_port != 0 ? s->proxy_port
                                                                                  : CCC_DEFAULT_PROXY_PORT)});
    PolicyChannel policy;
    if (options.desktopPolicy) {
        std::string error;
        if (!policy.open(&error)) {
            fprintf(stderr, "sentrel-tunnel: %s\n", error.c_str());
            return kExitHelper;
        }
        argv.insert(argv.end(), {"--policy-file", policy.path()});
    }
    // policy and run stay on this stack until keepUp returns, so the pointer that run holds
    // remains valid.
    TunnelRun run(host, argv, options.desktopPolicy ? &policy : nullptr);
    rc = run.send(s, "did not bring the tunnel up");
    // A refused or failed verdict can come from a helper that is already running, so it is stopped
    // before returning.
    if (rc != kExitOk) {
        run.stop();
        return rc;
    }
    if (options.desktopPolicy)
        run.sendPolicy(s, true);
    else
        fprintf(stderr, "The gateway's desktop policy is not enforced (--no-desktop-policy).\n");
    fprintf(stderr, run.planned()
                        ? "Tunnel up. Dry run: the helper applied nothing. Press Ctrl-C to stop it.\n"
                        : "Tunnel up. Press Ctrl-C to stop it.\n");
    return keepUp(host, run, s);
}

} // namespace tunnelcli
