// sentrel-tunnel's side of the library's wrapper: the wrapper object with the
// options as attributes, and the callbacks that bring its results back and ask
// the user (challenges, upgrades, the certificate-and-key login).
#pragma once

#include <functional>
#include <string>

#include "TerminalPrompt.h"
#include "TunnelOptions.h"
#include "ccc/ccc.h"

namespace tunnelcli {

class TunnelHost {
public:
    explicit TunnelHost(const TunnelOptions &options);
    ~TunnelHost();
    TunnelHost(const TunnelHost &) = delete;
    TunnelHost &operator=(const TunnelHost &) = delete;

    bool ok() const { return wrapper_ != nullptr; }
    ccchl *wrapper() const { return wrapper_; }
    const TunnelOptions &options() const { return options_; }
    // The gateway as the user named it, for messages.
    std::string gatewayName() const;

    void set(const char *name, const char *value) { ccchl_set(wrapper_, name, value); }

    struct Presented {
        bool reached = false;
        std::string fingerprint;
        std::string cn;
    };
    Presented verify();
    // In TunnelCertificates.cpp.
    bool enroll();
    bool renew();
    // The session on success, none otherwise (the wrapper keeps it either way).
    ccc_session *connect();

    // The wrapper's last failure for a message: its text and code.
    std::string failure() const;
    // Set when a callback could not get its answer from the user, so that the
    // failure it caused is reported as that.
    TerminalPrompt::Answer unanswered() const { return unanswered_; }
    // Puts the client certificate and key of --auth t on a session; true when done.
    void setCertTokenSetup(std::function<bool(ccc_session *)> setup) { certTokenSetup_ = std::move(setup); }

private:
    static void onVerify(ccchl *h, int result, const char *fingerprint, const char *cn);
    static int onEnroll(ccchl *h, int result);
    static int onRenew(ccchl *h, int result);
    static int onUpgrade(ccchl *h, ccc_session *s);
    static int onChallenge(ccchl *h, const char *challenge, char *answer, size_t size);
    static int onCertToken(ccchl *h, ccc_session *s);
    static void onConnect(ccchl *h, int result, ccc_session *s);
    static TunnelHost *of(ccchl *h) { return static_cast<TunnelHost *>(ccchl_data(h)); }

    const TunnelOptions &options_;
    ccchl *wrapper_ = nullptr;
    std::function<bool(ccc_session *)> certTokenSetup_;
    Presented presented_;
    int result_ = -1;
    ccc_session *session_ = nullptr;
    TerminalPrompt::Answer unanswered_ = TerminalPrompt::Answer::Given;
};

// Routes the library's log to standard error (verbose 1: its lines; 2: also its
// trace) or nowhere, control characters made visible.
void installLibraryLog(int verbose);

} // namespace tunnelcli
