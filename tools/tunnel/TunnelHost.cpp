/*
 * Drives one library wrapper for sentrel-tunnel. The constructor creates it with the options as
 * attributes and this object as its data, so the static callbacks find their TunnelHost again
 * through of(). verify() and connect() clear the fields their callbacks fill, call the library,
 * and read those fields back once the call returns. onChallenge and onUpgrade talk to the user on
 * the terminal. A challenge left unanswered is kept in unanswered_, so the caller can report it in
 * place of the library's failure.
 */
#include "TunnelHost.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "SecretBuffer.h"
#include "trust/PrintableText.h"

namespace tunnelcli {

using sentrel::trust::printable;

namespace {

const char kClientVersion[] = SENTREL_VERSION;

int g_logVerbose = 0;

// The first two arguments are ignored, and below verbosity 1 nothing is written. The line is
// formatted into 2048 bytes, so a longer line is cut, and it goes through printable() so library
// text shows its control characters as visible text.
int logLine(const char *, unsigned long, const char *fmt, ...) {
    if (g_logVerbose < 1) return 0;
    char line[2048];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    const std::string shown = printable(line);
    return fprintf(stderr, "sentrel-tunnel: library: %s\n", shown.c_str());
}

} // namespace

void installLibraryLog(int verbose) {
    g_logVerbose = verbose;
    // Verbosity 2 or more also turns on the library's own trace; verbosity 1 gives only the lines
    // that logLine lets through.
    ccc_debug_level = verbose >= 2 ? 1 : 0;
    setLogfunc(logLine);
}

TunnelHost::TunnelHost(const TunnelOptions &options) : options_(options) {
    // One static table serves every TunnelHost; each object is told apart by the data pointer
    // passed to ccchl_init.
    static const ccchl_callbacks kCallbacks = {onVerify,    onEnroll,    onRenew,  onUpgrade,
                                               onChallenge, onCertToken, onConnect};
    const std::string port = std::to_string(options.port);
    const std::string proxyPort = std::to_string(options.proxyPort);
    // The trailing null, cast to const char *, ends the variadic list of name/value pairs.
    wrapper_ = ccchl_init(this, kClientVersion, &kCallbacks, "host", options.host.c_str(), "port",
                          port.c_str(), "auth", options.auth.c_str(), static_cast<const char *>(nullptr));
    // On failure wrapper_ stays null, ok() reports it, and no further attribute is set.
    if (!wrapper_) return;
    if (!options.proxyHost.empty()) {
        set("proxyhost", options.proxyHost.c_str());
        set("proxyport", proxyPort.c_str());
    }
    if (!options.user.empty()) set("user", options.user.c_str());
    if (!options.p12File.empty()) set("p12file", options.p12File.c_str());
}

TunnelHost::~TunnelHost() {
    if (wrapper_) ccchl_destroy(wrapper_);
}

std::string TunnelHost::gatewayName() const {
    return options_.host + ":" + std::to_string(options_.port);
}

// A null or empty message from the library becomes "unknown failure", and the code is always
// appended, as in "unknown failure (error 3)".
std::string TunnelHost::failure() const {
    const char *text = ccchl_error_msg(wrapper_);
    return printable(text && *text ? text : "unknown failure") + " (error " +
           std::to_string(ccchl_error(wrapper_)) + ")";
}

TunnelHost::Presented TunnelHost::verify() {
    presented_ = Presented{};
    ccchl_verify(wrapper_);
    return presented_;
}

ccc_session *TunnelHost::connect() {
    // These are reset first for two reasons. A connect whose onConnect never runs then returns
    // null. A challenge left unanswered on an earlier call is then not reported again.
    result_ = -1;
    session_ = nullptr;
    unanswered_ = TerminalPrompt::Answer::Given;
    ccchl_connect(wrapper_);
    return result_ == 0 ? session_ : nullptr;
}

void TunnelHost::onVerify(ccchl *h, int result, const char *fingerprint, const char *cn) {
    Presented &p = of(h)->presented_;
    p.reached = result == 0;
    p.fingerprint = fingerprint ? fingerprint : "";
    p.cn = cn ? cn : "";
}

int TunnelHost::onEnroll(ccchl *, int result) {
    return result;
}

int TunnelHost::onRenew(ccchl *, int result) {
    return result;
}

int TunnelHost::onUpgrade(ccchl *, ccc_session *s) {
    char *version = nullptr;
    char *url = nullptr;
    const int mode = ccc_upgrade(s, &version, &url);
    const std::string shownVersion = printable(version ? version : "");
    const std::string shownUrl = printable(url ? url : "");
    // Mode 2 refuses the connection by returning 1; any other mode reports the offer and goes on
    // with 0.
    if (mode == 2) {
        fprintf(stderr, "The gateway requires client version %s before it lets this client in.\n",
                shownVersion.c_str());
        if (!shownUrl.empty()) fprintf(stderr, "It offers it at %s\n", shownUrl.c_str());
        return 1;
    }
    fprintf(stderr, "The gateway offers client version %s%s%s; going on with this one.\n",
            shownVersion.c_str(), shownUrl.empty() ? "" : " at ", shownUrl.c_str());
    return 0;
}

int TunnelHost::onChallenge(ccchl *h, const char *challenge, char *answer, size_t size) {
    TunnelHost *host = of(h);
    std::string prompt = printable(challenge ? challenge : "");
    // The prompt is made to end in a blank: "PIN" becomes "PIN: ", "Code:" becomes "Code: ", and
    // an empty challenge becomes "Response: ".
    if (prompt.empty()) prompt = "Response";
    if (prompt.back() != ' ') prompt += prompt.back() == ':' ? " " : ": ";
    SecretBuffer secret;
    const TerminalPrompt::Answer got = TerminalPrompt::askSecret("The gateway asks: " + prompt, &secret);
    if (got != TerminalPrompt::Answer::Given) {
        host->unanswered_ = got;
        return 1;
    }
    // The answer buffer needs room for the terminating NUL, so with size 64 at most 63 characters
    // fit; the copy below takes size() + 1 bytes to include that NUL.
    if (secret.size() >= size) {
        fprintf(stderr, "The answer is too long (at most %zu characters).\n", size - 1);
        return 1;
    }
    memcpy(answer, secret.c_str(), secret.size() + 1);
    return 0;
}

int TunnelHost::onCertToken(ccchl *h, ccc_session *s) {
    TunnelHost *host = of(h);
    // Returns 1 when no setup was given or when the setup returned false.
    return host->certTokenSetup_ && host->certTokenSetup_(s) ? 0 : 1;
}

void TunnelHost::onConnect(ccchl *h, int result, ccc_session *s) {
    of(h)->result_ = result;
    of(h)->session_ = s;
}

} // namespace tunnelcli
