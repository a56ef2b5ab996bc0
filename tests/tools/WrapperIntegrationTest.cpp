// The command-line wrapper against the simulator's gateway side: attributes,
// certificate check, logins by every method with their failures, and the tunnel
// configuration handed to a real helper process over its two pipes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/ClientCerts.h"
#include "support/TunnelHarness.h"

using simtest::GatewaySetup;
using simtest::RunningSim;

namespace {

const char kUser[] = "alice";
const char kPassword[] = "correct horse";

// What the callbacks saw; the wrapper's user data.
struct Host {
    // Each vector records the result argument of one callback, one entry per call in call order,
    // so a test compares the whole history; one good and one failed verify give {0, -1}.
    std::vector<int> verifyResults, connectResults, enrollResults, renewResults;
    std::string fingerprint, cn;
    std::vector<std::string> prompts;
    // The challenge callback answers the n-th prompt with answers[n-1]. Once there are more
    // prompts than answers, it returns 1 and writes nothing.
    std::vector<std::string> answers; // given in order, one per prompt
    // The upgrade callback returns this as it is. The upgrade test shows that 0 lets the connect
    // go on and any other value fails it.
    int upgradeAnswer = 0;
    int upgrades = 0;
    // The token callback installs this certificate into the session only when tokenInstalled is
    // set. Otherwise it returns 1, which surfaces as "Internal error - cert token setup".
    simtest::ClientCert token;
    bool tokenInstalled = false;
};

// The user data given to ccchl_init comes back as a Host. Tests that pass nullptr user data also
// pass nullptr callbacks, so these lambdas never see such a handle.
Host &hostOf(ccchl *h) {
    return *static_cast<Host *>(ccchl_data(h));
}

// The entries are positional, so their order must match the field order of ccchl_callbacks. The
// ones with an int result are verify, enroll, renew and connect, and the others are upgrade,
// challenge and token.
const ccchl_callbacks kCallbacks = {
    [](ccchl *h, int result, const char *fingerprint, const char *cn) {
        hostOf(h).verifyResults.push_back(result);
        hostOf(h).fingerprint = fingerprint;
        hostOf(h).cn = cn;
    },
    [](ccchl *h, int result) {
        hostOf(h).enrollResults.push_back(result);
        // The offset lets a test tell the callback's value apart from the library's own.
        // ccchl_enroll passes this return through: 70 for result 0, 69 for result -1.
        return 70 + result;
    },
    [](ccchl *h, int result) {
        hostOf(h).renewResults.push_back(result);
        // The same offset scheme as enroll: ccchl_renew returns 80 on success and 79 when the
        // renewal failed.
        return 80 + result;
    },
    [](ccchl *h, ccc_session *) {
        ++hostOf(h).upgrades;
        return hostOf(h).upgradeAnswer;
    },
    [](ccchl *h, const char *challenge, char *answer, size_t size) {
        Host &host = hostOf(h);
        host.prompts.push_back(challenge);
        // The current prompt is already pushed, so with two answers the third prompt fails. With
        // no answers, even the first prompt fails.
        if (host.prompts.size() > host.answers.size()) return 1;
        // snprintf cuts the answer to the buffer size the library passes in and always terminates
        // it.
        snprintf(answer, size, "%s", host.answers[host.prompts.size() - 1].c_str());
        return 0;
    },
    [](ccchl *h, ccc_session *s) {
        // A nonzero return tells the library that no token could be set up, so method "t" fails
        // before any login message.
        if (!hostOf(h).tokenInstalled) return 1;
        simtest::installClientCert(s, hostOf(h).token);
        return 0;
    },
    [](ccchl *h, int result, ccc_session *) { hostOf(h).connectResults.push_back(result); },
};

// A wrapper that speaks to the simulator, with the host's callbacks.
struct Wrapper {
    Host host;
    ccchl *h;
    // The port string only has to outlive the call: ccchl_init keeps copies of attribute values,
    // as the attribute test shows by changing the caller's buffer.
    Wrapper(RunningSim &sim, const ccchl_callbacks *callbacks = &kCallbacks) {
        ccc_lib_init();
        const std::string port = std::to_string(sim->port());
        // The pinned fingerprint and cn are the simulator's own, so certificate checks pass. The
        // trailing nullptr ends the name/value list.
        h = ccchl_init(&host, "1.0", callbacks, "host", "127.0.0.1", "port", port.c_str(), "fingerprint",
                       sim->fingerprint().c_str(), "cn", sim->cn().c_str(), nullptr);
    }
    // A test that swaps in a new handle destroys the old one first, so this frees only the latest.
    ~Wrapper() { ccchl_destroy(h); }
    // A nullptr value removes the attribute, and ccchl_get then returns nullptr.
    void set(const char *name, const char *value) { ccchl_set(h, name, value); }
    void passwordLogin() {
        set("auth", "p");
        set("user", kUser);
        set("password", kPassword);
    }
    // ccchl_error_msg is null while there is no error. Mapping it to "" lets the message be
    // compared and streamed into assertion output.
    std::string error() const { return ccchl_error_msg(h) ? ccchl_error_msg(h) : ""; }
};

// The simulator's record types in logging order, used to compare the sequence of login messages.
std::vector<std::string> types(RunningSim &sim) {
    std::vector<std::string> out;
    for (const auto &r : sim.records())
        out.push_back(r.type);
    return out;
}

// Reads exactly n bytes from the helper's output.
std::string readExactly(int fd, size_t n) {
    std::string out(n, '\0');
    size_t done = 0;
    while (done < n) {
        const ssize_t got = read(fd, out.data() + done, n - done);
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    out.resize(done);
    return out;
}

// Two lower-case digits per byte, so {0xa0, 0xa1} gives "a0a1". A length of 0 gives "".
std::string hex(const unsigned char *bytes, int length) {
    std::string out;
    char two[3];
    for (int i = 0; i < length; ++i) {
        snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// The result is always ten characters: 300 gives "0x0000012c". With the line feed this is the
// 11-byte header that precedes each configuration.
std::string hex8(uint32_t value) {
    char buf[11];
    snprintf(buf, sizeof buf, "0x%08x", value);
    return buf;
}

// The lines every configuration starts with, from the session's own values.
std::string saLines(ccc_session *s) {
    return "lifetime=" + hex8(s->expiration) + "\npeer=" + hex8(s->peer_addr) +
           "\nlocal-addr=" + hex8(s->local_addr) + "\nudpport=" + std::to_string(s->nattport) +
           "\nauth-alg=" + s->authalg + "\ncrypt-alg=" + s->encalg + "\nenc-spi=" + hex8(s->encsa_spi) +
           "\nenc-authkey=" + hex(s->encsa_auth_key, s->auth_key_len) +
           "\nenc-enckey=" + hex(s->encsa_enc_key, s->enc_key_len) + "\ndec-spi=" + hex8(s->decsa_spi) +
           "\ndec-authkey=" + hex(s->decsa_auth_key, s->auth_key_len) +
           "\ndec-enckey=" + hex(s->decsa_enc_key, s->enc_key_len) + "\n";
}

// cat echoes its standard input to its standard output, so the text written to the helper can be
// read back from it. The casts only meet the char *const[] argv type.
char *const kCat[] = {const_cast<char *>("/bin/cat"), nullptr};

TEST(Wrapper, KeepsCopiesOfKnownAttributesOnly) {
    ccc_lib_init();
    simtest::LogCapture log;
    // "host" is known but "hostname" is not, and one unknown name makes the whole init return
    // nullptr.
    EXPECT_EQ(ccchl_init(nullptr, "1.0", nullptr, "host", "gw", "hostname", "gw", nullptr), nullptr);
    EXPECT_TRUE(log.contains("ccchl_init: unknown attribute (hostname)"));
    const char *pairs[] = {"host", "gw", "hostname", "gw", nullptr};
    // The array form has the same rule: a nullptr-ended list of name/value pairs, refused for the
    // same unknown name.
    EXPECT_EQ(ccchl_initv(nullptr, "1.0", nullptr, pairs), nullptr);

    int data = 0;
    char password[] = "secret";
    const char *good[] = {"user", "alice", "password", password, nullptr};
    ccchl *h = ccchl_initv(&data, "1.0", nullptr, good);
    ASSERT_NE(h, nullptr);
    // Changing the caller's buffer after init must not change the stored password.
    password[0] = 'X';
    EXPECT_STREQ(ccchl_get(h, "password"), "secret") << "a copy, not the caller's text";
    EXPECT_EQ(ccchl_data(h), &data);
    EXPECT_EQ(ccchl_error(h), CCC_E_NONE);
    EXPECT_EQ(ccchl_error_msg(h), nullptr);
    // Before any tunnel is started, both the helper's descriptor and its pid read -1.
    int fd = 0, pid = 0;
    ccchl_tunnel_proc_params(h, &fd, &pid);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(pid, -1);

    // After init an unknown name is ignored rather than failing: it is not stored, and ccchl_get
    // gives nullptr.
    ccchl_set(h, "hostname", "gw");
    EXPECT_EQ(ccchl_get(h, "hostname"), nullptr);
    ccchl_set(h, "user", "bob");
    EXPECT_STREQ(ccchl_get(h, "user"), "bob");
    ccchl_set(h, "user", nullptr);
    EXPECT_EQ(ccchl_get(h, "user"), nullptr);
    // Every known name, each set to itself to show that it is stored and read back under its own
    // key.
    for (const char *name : {"host", "port", "proxyhost", "proxyport", "fingerprint", "cn", "auth", "user",
                             "p12file", "password", "p12pass", "regkey"}) {
        ccchl_set(h, name, name);
        EXPECT_STREQ(ccchl_get(h, name), name);
    }
    ccchl_destroy(h);
}

TEST(Wrapper, VerifyHandsTheGatewaysFingerprintAndNameToTheCallback) {
    RunningSim sim;
    Wrapper w(sim);
    // With the pin cleared, verify still reports 0 and hands over what the gateway presented,
    // which equals the simulator's values.
    w.set("fingerprint", nullptr);
    ccchl_verify(w.h);
    EXPECT_EQ(ccchl_error(w.h), CCC_E_NONE) << w.error();
    EXPECT_EQ(w.host.verifyResults, std::vector<int>{0});
    EXPECT_EQ(w.host.fingerprint, sim->fingerprint());
    EXPECT_EQ(w.host.cn, sim->cn());

    simtest::LogCapture log;
    // Nothing listens on a free loopback port, so the callback gets -1 and the captured
    // fingerprint is empty. The logged prefix repeats the function name.
    w.set("port", std::to_string(testsupport::freeLoopbackPort()).c_str());
    ccchl_verify(w.h);
    EXPECT_EQ(w.host.verifyResults, (std::vector<int>{0, -1}));
    EXPECT_GT(ccchl_error(w.h), CCC_E_NONE);
    EXPECT_EQ(w.host.fingerprint, "") << "nothing captured";
    EXPECT_TRUE(log.contains("ccchl_verify: ccchl_verify: ccc_verify failed: "));
}

TEST(Wrapper, LogsInWithUserAndPasswordAndKeepsTheSessionForTheNextCycle) {
    RunningSim sim;
    Wrapper w(sim);
    w.passwordLogin();
    // The first cycle is a full login: five records from ClientHello to KeyManagement.
    ccchl_connect(w.h);
    ASSERT_EQ(w.host.connectResults, std::vector<int>{0}) << w.error();
    EXPECT_EQ(ccchl_error(w.h), CCC_E_NONE);
    ASSERT_NE(w.h->session, nullptr);
    ccc_session *first = w.h->session;
    EXPECT_EQ(types(sim), (std::vector<std::string>{"ClientHello", "LocationAwareness", "UserPass",
                                                    "ClientSettings", "KeyManagement"}));

    // The keys are good for an hour: the next cycle needs no login.
    ccchl_connect(w.h);
    EXPECT_EQ(w.host.connectResults, (std::vector<int>{0, 0}));
    EXPECT_EQ(w.h->session, first);
    // Five records from the login plus four from the rekey cycle; the last of them carries ":rekey
    // (true)".
    EXPECT_EQ(sim.records().size(), 9u);
    EXPECT_EQ(sim.records().back().body.find(":rekey (true)") != std::string::npos, true);

    // The old handle is destroyed before replacement. The same Host is reused, so connectResults
    // keeps the earlier entries, hence the check on back().
    ccchl_destroy(w.h);
    w.h = ccchl_init(&w.host, "1.0", &kCallbacks, "host", "127.0.0.1", "port",
                     std::to_string(sim->port()).c_str(), "fingerprint", sim->fingerprint().c_str(), "cn",
                     sim->cn().c_str(), "auth", "p", "user", kUser, "password", "wrong", nullptr);
    simtest::LogCapture log;
    ccchl_connect(w.h);
    EXPECT_EQ(w.host.connectResults.back(), -1);
    EXPECT_EQ(ccchl_error(w.h), CCC_E_AUTH_REFUSED);
    EXPECT_EQ(w.error(), "Wrong user name or password");
    // A refusal by the gateway gives CCC_E_AUTH_REFUSED, not the -1 the wrapper uses for failures
    // it finds on its own. The log shows the gateway's text and code.
    EXPECT_TRUE(log.contains("auth: auth: ccc_auth_step failed: Wrong user name or password (703)"));
    EXPECT_TRUE(log.contains("ccchl_connect: ccchl_connect: iterate failed"));
    EXPECT_NE(w.h->session, nullptr) << "a failed connection keeps its session";
}

TEST(Wrapper, AnswersChallengesThroughTheCallbackAsMethodThree) {
    GatewaySetup g;
    // Two prompts in order, each with the answer the gateway accepts.
    g.options.gateway.challenge = {{"PIN:", "1234"}, {"Token code for alice:", "987654"}};
    RunningSim sim(g.options);
    Wrapper w(sim);
    w.set("auth", "r");
    w.set("user", kUser);
    w.host.answers = {"1234", "987654"};
    ccchl_connect(w.h);
    ASSERT_EQ(w.host.connectResults, std::vector<int>{0}) << w.error();
    EXPECT_EQ(w.host.prompts, (std::vector<std::string>{"PIN:", "Token code for alice:"}));
    EXPECT_EQ(types(sim),
              (std::vector<std::string>{"ClientHello", "LocationAwareness", "UserPass", "MultiChallange",
                                        "MultiChallange", "ClientSettings", "KeyManagement"}));
    const auto records = sim.records();
    // records[2] is UserPass. Method "r" sends an empty password, and records[3] is the first
    // challenge answer, logged redacted.
    EXPECT_NE(records[2].body.find(":password ()"), std::string::npos) << "the user name alone";
    EXPECT_NE(records[3].body.find(":user_input (<redacted>)"), std::string::npos);

    // A fresh handle against the same simulator. Its single answer is wrong for the PIN, so the
    // gateway refuses the login.
    Wrapper wrong(sim);
    wrong.set("auth", "r");
    wrong.set("user", kUser);
    wrong.host.answers = {"0000"};
    ccchl_connect(wrong.h);
    EXPECT_EQ(wrong.host.connectResults, std::vector<int>{-1});
    EXPECT_EQ(ccchl_error(wrong.h), CCC_E_AUTH_REFUSED);
}

TEST(Wrapper, LogsInWithACertificateFileOrACertificateTheHostInstalls) {
    RunningSim sim;
    testsupport::TempDir dir;
    // The certificate is issued from the simulator's state directory, and the same one serves both
    // the file and the token login.
    const simtest::ClientCert cert = simtest::issueClientCert(simtest::baseOptions().stateDir);
    // The file is written with "p12 secret", which must match p12pass below.
    simtest::writeP12(dir.file("alice.p12"), cert.cert.get(), cert.key.get(), "p12 secret");

    Wrapper file(sim);
    file.set("auth", "c");
    file.set("p12file", dir.file("alice.p12").c_str());
    file.set("p12pass", "p12 secret");
    ccchl_connect(file.h);
    EXPECT_EQ(file.host.connectResults, std::vector<int>{0}) << file.error();

    Wrapper token(sim);
    token.set("auth", "t");
    token.host.token = cert;
    token.host.tokenInstalled = true;
    ccchl_connect(token.h);
    EXPECT_EQ(token.host.connectResults, std::vector<int>{0}) << token.error();
    size_t certLogins = 0;
    for (const auto &r : sim.records())
        certLogins += r.type == "CertAuth";
    // One CertAuth record per login, counted over both handles.
    EXPECT_EQ(certLogins, 2u);
}

TEST(Wrapper, EnrollsAndRenewsACertificateFileItThenLogsInWith) {
    GatewaySetup g;
    // A registration key for alice; enroll and renew need it to get a certificate.
    g.options.gateway.regKeys = {{"alice", "reg-key-0123456789"}};
    RunningSim sim(g.options);
    testsupport::TempDir dir;
    const std::string p12 = dir.file("alice.p12");
    Wrapper w(sim);
    w.set("regkey", "reg-key-0123456789");
    w.set("p12file", p12.c_str());
    w.set("p12pass", "Secr3tPass");
    // 70 is 70 plus the result 0 that the enroll callback received.
    EXPECT_EQ(ccchl_enroll(w.h), 70) << "what the callback returned" << w.error();
    EXPECT_EQ(w.host.enrollResults, std::vector<int>{0});
    // The enrolled certificate was written to p12file, which the later certificate login and renew
    // use.
    ASSERT_TRUE(std::filesystem::exists(p12));
    EXPECT_EQ(ccchl_renew(w.h), 80) << w.error();
    EXPECT_EQ(w.host.renewResults, std::vector<int>{0});
    w.set("auth", "c");
    ccchl_connect(w.h);
    EXPECT_EQ(w.host.connectResults, std::vector<int>{0}) << w.error();

    simtest::LogCapture log;
    // 69 is 70 plus -1. The failure comes from ccc_enroll, with a positive error code, because the
    // file already exists.
    EXPECT_EQ(ccchl_enroll(w.h), 69);
    EXPECT_GT(ccchl_error(w.h), CCC_E_NONE) << "the file is there already";
    EXPECT_TRUE(log.contains("ccchl_enroll: ccchl_enroll: ccc_enroll failed: "));
    w.set("p12file", nullptr);
    // 79 is 80 plus -1. Without p12file the wrapper fails renew on its own, so the error is -1
    // with a fixed text.
    EXPECT_EQ(ccchl_renew(w.h), 79);
    EXPECT_EQ(ccchl_error(w.h), -1);
    EXPECT_EQ(w.error(), "Missing certificate file");
    EXPECT_TRUE(log.contains("ccchl_renew: ccchl_renew: missing p12 file"));
    // A zero-initialized table has no renew callback, so ccchl_renew returns 0 even though this
    // handle has no p12file.
    ccchl_callbacks none{};
    Wrapper quiet(sim, &none);
    EXPECT_EQ(ccchl_renew(quiet.h), 0) << "no callback: 0";
}

// Each failure the wrapper finds on its own: the fixed text, error -1, the log
// line, and the connect callback told -1; nothing reaches the gateway's login.
TEST(Wrapper, RefusesIncompleteLoginsWithTheirFixedTexts) {
    GatewaySetup g;
    g.options.gateway.challenge = {{"PIN:", "1234"}};
    RunningSim sim(g.options);
    // A null logged means that case's log line is not checked. The connect failure line is checked
    // for every case.
    struct Case {
        std::vector<std::pair<const char *, const char *>> attributes;
        const char *message;
        const char *logged;
    } cases[] = {
        {{}, "Missing authentication method", "auth: auth: missing auth method"},
        {{{"auth", "p"}, {"user", kUser}},
         "Missing user credentials",
         "auth: auth: missing user and/or password"},
        {{{"auth", "p"}, {"password", kPassword}}, "Missing user credentials", nullptr},
        {{{"auth", "c"}, {"p12file", "/x.p12"}},
         "Missing certificate credentials",
         "auth: auth: missing cert file and/or password"},
        {{{"auth", "t"}}, "Internal error - cert token setup", "auth: auth: failed to setup cert token"},
        {{{"auth", "r"}}, "Missing user", "auth: auth: missing user"},
        {{{"auth", "x"}, {"user", kUser}},
         "Unsupported authentication method",
         "auth: auth: unsupported method 'x'"},
        {{{"auth", "p"}, {"user", kUser}, {"password", std::string(250, 'p').c_str()}},
         "Credentials too long",
         "packz: packz: out of buffer space (256)"},
        {{{"auth", "r"}, {"user", kUser}},
         "Failed to retrieve authentication response",
         "auth: auth: failed to retrieve auth response"},
        {{{"port", "44x3"}}, "Invalid port number", "ccchl_port: ccchl_port: bad port number (44x3)"},
        {{{"proxyport", "-1"}, {"proxyhost", "127.0.0.1"}}, "Invalid port number", nullptr},
    };
    // The temporary std::string in the case initializer is gone after that statement. This one
    // lives through the loop and replaces the case's pointer.
    const std::string longPassword(250, 'p');
    cases[7].attributes[2].second = longPassword.c_str();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        Wrapper w(sim);
        for (const auto &[name, value] : c.attributes)
            w.set(name, value);
        simtest::LogCapture log;
        // The simulator is shared by all cases, so only the records added by this case are
        // checked.
        const size_t before = sim.records().size();
        ccchl_connect(w.h);
        EXPECT_EQ(ccchl_error(w.h), -1);
        EXPECT_EQ(w.error(), c.message);
        EXPECT_EQ(w.host.connectResults, std::vector<int>{-1});
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        }
        EXPECT_TRUE(log.contains("ccchl_connect: ccchl_connect: iterate failed"));
        const auto records = sim.records();
        // For every case, including "r" after its PIN prompt, no challenge answer reaches the
        // gateway.
        for (size_t i = before; i < records.size(); ++i)
            EXPECT_NE(records[i].type, "MultiChallange");
    }
}

TEST(Wrapper, AnUpgradeGoesOnOnlyWhenTheHostAgrees) {
    GatewaySetup g;
    g.options.gateway.upgradeMode = "ask_user";
    // The simulator offers a version with ask_user mode, so each connect calls the upgrade
    // callback.
    g.options.gateway.offeredVersion = "81.0";
    RunningSim sim(g.options);
    for (int answer : {0, 1}) {
        Wrapper w(sim);
        w.passwordLogin();
        w.host.upgradeAnswer = answer;
        ccchl_connect(w.h);
        // Each wrapper has its own Host, so this counts exactly one question per connect.
        EXPECT_EQ(w.host.upgrades, 1);
        EXPECT_EQ(w.host.connectResults, std::vector<int>{answer == 0 ? 0 : -1});
        if (answer != 0) {
            EXPECT_EQ(w.error(), "Internal error - upgrade callback failed");
        }
    }
    // Without an upgrade callback the connect fails just as it does when the host declines.
    ccchl_callbacks none{};
    Wrapper w(sim, &none);
    ccchl_connect(w.h);
    EXPECT_EQ(w.error(), "Internal error - upgrade callback failed");
}

// A gateway with office mode and three routes, then a rekey that changes no
// network value: the helper (cat, echoing what it reads) gets both texts.
TEST(Wrapper, WritesTheTunnelConfigurationToTheSameHelperOnEveryUpdate) {
    GatewaySetup g;
    g.ranges("10.0.0.0 10.0.0.255\n127.0.0.0 127.0.0.3\n");
    auto &gw = g.options.gateway;
    gw.officeNetwork = "10.77.0.0/16";
    gw.dns = {"10.77.0.53", "10.77.0.54"};
    gw.domain = "corp.example";
    gw.nattPort = 4500;
    RunningSim sim(g.options);
    Wrapper w(sim);
    w.passwordLogin();
    ccchl_connect(w.h);
    ASSERT_EQ(w.host.connectResults, std::vector<int>{0}) << w.error();
    ccc_session *s = w.h->session;

    // The first call starts cat and writes the first configuration to it.
    ASSERT_EQ(ccchl_tunnel(w.h, s, kCat), 0) << w.error();
    int out = -1, pid = -1;
    ccchl_tunnel_proc_params(w.h, &out, &pid);
    ASSERT_GE(out, 0);
    ASSERT_GT(pid, 0);
    const std::string text = saLines(s) +
                             "net-conf=true\nom-addr=10.77.0.1\nom-addr-mask=255.255.0.0\n"
                             "dns-search=corp.example\ndns-primary=10.77.0.53\ndns-secondary=10.77.0.54\n"
                             "dns-optional=0.0.0.0\n"
                             "routes=-net 10.0.0.0 netmask 255.255.255.0:-host 127.0.0.0:"
                             "-net 127.0.0.2 netmask 255.255.255.254\n";
    EXPECT_EQ(s->peer_addr, 0x7f000001u);
    EXPECT_EQ(s->nattport, 4500);
    // The header is the length in hex8 form plus a line feed, 11 bytes, then the text itself.
    EXPECT_EQ(readExactly(out, 11 + text.size()), hex8(static_cast<uint32_t>(text.size())) + "\n" + text);

    // The rekey cycle leaves net_changed at 0, so the update carries only the key lines and
    // net-conf=false.
    ccchl_connect(w.h);
    ASSERT_EQ(w.host.connectResults, (std::vector<int>{0, 0})) << w.error();
    ASSERT_EQ(s->net_changed, 0);
    ASSERT_EQ(ccchl_tunnel(w.h, s, kCat), 0) << w.error();
    int samePid = -1;
    // A nullptr for the descriptor is accepted when only the pid is wanted.
    ccchl_tunnel_proc_params(w.h, nullptr, &samePid);
    EXPECT_EQ(samePid, pid) << "an update goes to the running helper";
    const std::string update = saLines(s) + "net-conf=false\n";
    EXPECT_EQ(readExactly(out, 11 + update.size()),
              hex8(static_cast<uint32_t>(update.size())) + "\n" + update);

    // Stopping closes the helper's input and waits until it closes its output.
    EXPECT_EQ(ccchl_tunnel(w.h, s, nullptr), 0);
    ccchl_tunnel_proc_params(w.h, &out, &pid);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(pid, -1);
    // Signal 0 only probes for the process. -1 means the pid no longer exists, so it was reaped.
    EXPECT_EQ(kill(samePid, 0), -1) << "the helper was collected";
}

// A session of hand-set values whose text is 300 bytes: the header is its
// length in eight hexadecimal digits.
TEST(Wrapper, HeadsA300ByteConfigurationWith0x0000012c) {
    ccc_lib_init();
    // A session that no gateway filled, so every value below is set by hand.
    ccc_session *s = ccc_init("gw", 0, 0, "", "", "1.0");
    s->expiration = 0x5f5e1000;
    s->peer_addr = 0xc0a80001;
    s->local_addr = 0xc0a80064;
    snprintf(s->authalg, sizeof s->authalg, "HMAC-MD5");
    snprintf(s->encalg, sizeof s->encalg, "3DES");
    s->auth_key_len = 16;
    s->enc_key_len = 8;
    // Only the auth keys are set. The enc keys stay zero, which the expected text shows as sixteen
    // zero digits, and both SPIs stay 0.
    for (int i = 0; i < 16; ++i)
        s->encsa_auth_key[i] = s->decsa_auth_key[i] = static_cast<unsigned char>(0xa0 + i);
    const std::string text = "lifetime=0x5f5e1000\npeer=0xc0a80001\nlocal-addr=0xc0a80064\nudpport=0\n"
                             "auth-alg=HMAC-MD5\ncrypt-alg=3DES\nenc-spi=0x00000000\n"
                             "enc-authkey=a0d2eebaa5bcf54bff675019b79e54f3\nenc-enckey=0000000000000000\n"
                             "dec-spi=0x00000000\ndec-authkey=a0d2eebaa5bcf54bff675019b79e54f3\n"
                             "dec-enckey=0000000000000000\nnet-conf=false\n";
    // This checks the expected text itself, so the 0x0000012c header is the right one to expect.
    ASSERT_EQ(text.size(), 300u);

    // A handle with no attributes and no callbacks is enough to run a tunnel.
    ccchl *h = ccchl_init(nullptr, "1.0", nullptr, nullptr);
    ASSERT_EQ(ccchl_tunnel(h, s, kCat), 0);
    int out = -1;
    ccchl_tunnel_proc_params(h, &out, nullptr);
    // 311 is the 11-byte header plus the 300 bytes of text.
    EXPECT_EQ(readExactly(out, 311), "0x0000012c\n" + text);

    // A gateway text with a line feed would add lines of its own: no text at all.
    snprintf(s->encalg, sizeof s->encalg, "3DES\nroutes=x");
    simtest::LogCapture log;
    // The whole update is refused rather than written without the bad field.
    EXPECT_EQ(ccchl_tunnel(h, s, kCat), -1);
    EXPECT_EQ(std::string(ccchl_error_msg(h)), "Internal error - tunnel conf");
    EXPECT_TRUE(log.contains("tunnel_conf: tunnel_conf: control character in crypt-alg"));
    // A null session fails before any configuration is written.
    EXPECT_EQ(ccchl_tunnel(h, nullptr, kCat), -1) << "no session, no text";
    ccchl_destroy(h);
    ccc_destroy(s);
}

// Split-tunnel subnets for a session of hand-set values.
ccc_session *sessionWithSubnets(const std::vector<ccc_subnet> &subnets) {
    ccc_session *s = ccc_init("gw", 0, 0, "", "", "1.0");
    // net_changed set to 1 makes the configuration include the office mode address and the routes.
    s->net_changed = 1;
    s->om_addr = 0x0a000001;
    s->om_subnet_mask = 0xffffff00;
    s->subnet_count = static_cast<int32_t>(subnets.size());
    // The subnet array is allocated with calloc and sized to the vector; subnet_count is set from
    // the same size.
    s->subnets = static_cast<ccc_subnet *>(calloc(subnets.size(), sizeof(ccc_subnet)));
    std::copy(subnets.begin(), subnets.end(), s->subnets);
    return s;
}

// Routes that do not fit in the 64 KiB text as they are: adjacent ones are
// merged, so the tunnel gets every address of the policy in fewer routes.
TEST(Wrapper, RoutesThatDoNotFitAreMergedWithoutLosingAnAddress) {
    ccc_lib_init();
    std::vector<ccc_subnet> subnets;
    for (uint32_t i = 0; i < 3000; ++i)
        subnets.push_back({0xac100000u + (i << 8), 0xffffff00u}); // 172.16.0.0/24 up to 172.27.183.0/24
    ccc_session *s = sessionWithSubnets(subnets);
    std::vector<char> buf(CCCHL_TUNNEL_CONF_LEN);
    simtest::LogCapture log;
    const int length = ccchl_tunnel_conf(s, buf.data(), buf.size());
    ASSERT_GT(length, 0);
    const std::string text(buf.data(), static_cast<size_t>(length));
    // Only the routes line is compared, from "routes=" to the final line feed.
    EXPECT_EQ(text.substr(text.find("\nroutes=") + 1),
              "routes=-net 172.16.0.0 netmask 255.248.0.0:-net 172.24.0.0 netmask 255.254.0.0:"
              "-net 172.26.0.0 netmask 255.255.0.0:-net 172.27.0.0 netmask 255.255.128.0:"
              "-net 172.27.128.0 netmask 255.255.224.0:-net 172.27.160.0 netmask 255.255.240.0:"
              "-net 172.27.176.0 netmask 255.255.248.0\n");
    ccc_destroy(s);
}

// 6000 ranges with gaps between them cannot be merged: the connect fails and
// says how many routes there were, instead of bringing the tunnel up with part.
TEST(Wrapper, RoutesThatCannotFitFailTheTunnelNamingTheirCount) {
    ccc_lib_init();
    std::vector<ccc_subnet> subnets;
    for (uint32_t i = 0; i < 6000; ++i)
        subnets.push_back({0x0a000000u + (i << 8), 0xffffff80u}); // the lower half of each 10.x.y.0/24
    ccc_session *s = sessionWithSubnets(subnets);
    std::vector<char> buf(CCCHL_TUNNEL_CONF_LEN);
    simtest::LogCapture log;
    // The configuration builder alone already refuses with -1.
    EXPECT_EQ(ccchl_tunnel_conf(s, buf.data(), buf.size()), -1);
    ccchl *h = ccchl_init(nullptr, "1.0", nullptr, nullptr);
    // The same failure through ccchl_tunnel, which sets the message naming both counts.
    EXPECT_EQ(ccchl_tunnel(h, s, kCat), -1);
    EXPECT_EQ(std::string(ccchl_error_msg(h)),
              "The split-tunnel policy has 6000 routes (6000 when adjacent ones are merged), more than the "
              "tunnel configuration can hold; the tunnel is not brought up with part of it");
    int pid = 0;
    ccchl_tunnel_proc_params(h, nullptr, &pid);
    EXPECT_EQ(pid, -1) << "no helper was started";
    EXPECT_TRUE(log.contains("tunnel_conf: 6000 routes (6000 merged) do not fit"));
    ccchl_destroy(h);
    ccc_destroy(s);
}

// The helper sees the two pipes and standard error, nothing else of the host.
TEST(Wrapper, StartsTheHelperWithOnlyItsPipesAndStandardError) {
    ccc_lib_init();
    // The open has no O_CLOEXEC, so only the way the helper is started can keep it out. 0 to 2 are
    // taken, so it gets 3 or higher.
    const int leaked = open("/dev/null", O_RDONLY); // no close-on-exec
    ASSERT_GE(leaked, 3);
    ccc_session *s = ccc_init("gw", 0, 0, "", "", "1.0");
    ccchl *h = ccchl_init(nullptr, "1.0", nullptr, nullptr);
    // posix_spawn returns once the program runs; what cat opens itself at start
    // (locale files) may show up, a descriptor of the host may not.
    ASSERT_EQ(ccchl_tunnel(h, s, kCat), 0);
    int pid = -1;
    ccchl_tunnel_proc_params(h, nullptr, &pid);
    std::map<std::string, std::string> fds;
    // Linux lists a process's open descriptors as symbolic links under /proc/<pid>/fd. Entries
    // whose link cannot be read get an empty target.
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        fds[entry.path().filename().string()] = std::filesystem::read_symlink(entry.path(), ec).string();
    }
    // rfind with position 0 tests the "pipe:" prefix, so standard input and output are both pipes.
    EXPECT_EQ(fds["0"].rfind("pipe:", 0), 0u) << fds["0"];
    EXPECT_EQ(fds["1"].rfind("pipe:", 0), 0u) << fds["1"];
    // The helper inherits the test's own standard error.
    EXPECT_EQ(fds["2"], std::filesystem::read_symlink("/proc/self/fd/2").string());
    // Any other descriptor may be one cat opened itself, but never a pipe or the host's /dev/null.
    for (const auto &[fd, target] : fds) {
        if (fd == "0" || fd == "1" || fd == "2") continue;
        EXPECT_EQ(target.find("pipe:"), std::string::npos) << fd;
        EXPECT_NE(target, "/dev/null") << fd;
    }
    // The helper is stopped before the descriptor is closed, so the descriptor is still open for
    // the whole check.
    EXPECT_EQ(ccchl_tunnel(h, s, nullptr), 0);
    close(leaked);

    simtest::LogCapture log;
    char *const missing[] = {const_cast<char *>("/nonexistent/helper"), nullptr};
    // A program that cannot be run fails the start, and the log carries the errno text and its
    // number.
    EXPECT_EQ(ccchl_tunnel(h, s, missing), -1);
    EXPECT_EQ(std::string(ccchl_error_msg(h)), "Internal error - tunnel start");
    EXPECT_TRUE(log.contains("run: run: execv failed No such file or directory (2)"));
    ccchl_destroy(h);
    ccc_destroy(s);
}

// A helper that no longer reads: the write fails with EPIPE, not with a signal
// that would end the host.
TEST(Wrapper, AHelperThatStoppedReadingFailsTheUpdate) {
    ccc_lib_init();
    ccc_session *s = ccc_init("gw", 0, 0, "", "", "1.0");
    ccchl *h = ccchl_init(nullptr, "1.0", nullptr, nullptr);
    // It takes the whole first text (its header line gives the length) before it
    // closes its input, so that the first update cannot race the close.
    char *const deaf[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                          const_cast<char *>("read -r len; head -c $((len)) >/dev/null; exec 0<&-; "
                                             "echo closed; exec sleep 60"),
                          nullptr};
    // The first text fits in the pipe, so the write succeeds before the helper reads it.
    ASSERT_EQ(ccchl_tunnel(h, s, deaf), 0) << "the first text fits in the pipe";
    int out = -1, pid = -1;
    ccchl_tunnel_proc_params(h, &out, &pid);
    // Waiting for "closed" makes sure the input is closed before the next update.
    EXPECT_EQ(readExactly(out, 7), "closed\n");
    simtest::LogCapture log;
    // The update fails on its first write, the length header, and reports -1 instead of the host
    // being stopped by a signal.
    EXPECT_EQ(ccchl_tunnel(h, s, deaf), -1);
    EXPECT_EQ(std::string(ccchl_error_msg(h)), "Internal error - tunnel write len");
    EXPECT_TRUE(log.contains("ccchl_tunnel: ccchl_tunnel: failed to write len (-1)"));
    // sleep still holds the helper's output. Stopping waits until the output is closed, so the
    // helper is killed first.
    kill(pid, SIGKILL);
    EXPECT_EQ(ccchl_tunnel(h, s, nullptr), 0);
    waitpid(pid, nullptr, 0);
    ccchl_destroy(h);
    ccc_destroy(s);
}

} // namespace
