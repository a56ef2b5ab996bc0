/*
 * Implements the engine delegate for a terminal session, asking its questions on standard input
 * and printing everything else as lines. The engine calls handleState, verifyFingerprint and
 * notifyUser. A trust or credentials question starts at once when nothing is being asked, or waits
 * as a closure in queuedPrompts_ until nextPrompt runs it, so only one question is open at a time.
 * TerminalInput hands each line to lineRead, which routes it by prompt_ to an answer method that
 * replies through verifyResponse or useUsername. Whether the secret store is reachable is checked
 * on a background thread. logOutAndQuit emits finished on the next disconnect or when the quit
 * bound runs out.
 */
#include "terminal/TerminalFrontEnd.h"

#include <QTimer>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/AgentStatus.h"
#include "agent/QuitBound.h"
#include "engine/AGKeychain.h"
#include "engine/Engine.h"
#include "engine/ServerConfiguration.h"
#include "log/DebuggingMessages.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"
#include "terminal/TerminalInput.h"
#include "terminal/TerminalMessages.h"

namespace sentrel {

namespace {

// Printed ahead of a changed certificate's details, and ahead of the description of the approval
// it replaces.
const char *const kChangedWarning =
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
    "@    WARNING: THE SERVER'S CERTIFICATE HAS CHANGED!       @\n"
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
    "IT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!\n"
    "Someone could be intercepting your connection right now (a man-in-the-middle\n"
    "attack), or the administrator has replaced the server's certificate.\n"
    "The certificate below differs from one you approved before.\n"
    "Do not trust it unless your administrator confirms this fingerprint.\n";

// y/yes and n/no in any letter case; nothing for any other answer.
std::optional<bool> yesOrNo(const QString &answer) {
    // Trimmed and lowercased first, so " Yes " counts as yes; an empty answer gives nullopt here,
    // and answerSavePassword handles that case before calling this.
    const QString a = answer.trimmed().toLower();
    if (a == QLatin1String("y") || a == QLatin1String("yes")) return true;
    if (a == QLatin1String("n") || a == QLatin1String("no")) return false;
    return std::nullopt;
}

} // namespace

TerminalFrontEnd::TerminalFrontEnd(Engine &engine, agent::AgentStatus &status, int inputFd, FILE *output,
                                   QObject *parent)
    : QObject(parent), engine_(engine), out_(output), input_(new TerminalInput(inputFd, this)), status_(status) {
    // Lines arrive as SecretText, so a password line never becomes a QString; lineRead converts
    // only the answers to other questions.
    input_->onLine = [this](const platform::SecretText &line) { lineRead(line); };
    input_->onEnd = [this] { endOfInput(); };
    QObject::connect(&status_, &agent::AgentStatus::failureToTell, this,
                     [this](const ConnectionFailure &failure, const QString &text, bool) {
                         // Once a quit has begun, failures reported during the logout are not
                         // printed.
                         if (quitting_) return;
                         print(text);
                         hintAtManualMode(failure);
                     });
}

AskAgainHints TerminalFrontEnd::askAgainHints() const {
    AskAgainHints hints;
    // Enter can ask again only while standard input is still open.
    hints.key = !input_->atEnd();
    hints.pid = ::getpid();
    return hints;
}

void TerminalFrontEnd::showState() {
    const QString name = stateName(lastState_);
    print(QStringLiteral("Status: %1\tServer: %2\n")
              .arg(name.isEmpty() ? QStringLiteral("Disconnected") : name, server()));
}

void TerminalFrontEnd::startStoreCheck() {
    // Runs at most once per front end: later calls find either the future still pending or the
    // result already cached in store_.
    if (store_ || storeCheck_.valid()) return;
    // std::launch::async puts the check on its own thread; canSavePasswords blocks in get() only
    // if the check has not finished by then.
    storeCheck_ = std::async(std::launch::async, [] {
        StoreCheck check;
        check.reachable = AGKeychain::isStoreReachable(&check.reason);
        return check;
    });
}

TerminalFrontEnd::~TerminalFrontEnd() {
    password_.clear();
}

QString TerminalFrontEnd::server() const {
    return printable(engine_.getHost()) + QLatin1Char(':') + QString::number(engine_.port());
}

void TerminalFrontEnd::print(const QString &text) {
    // After one failed write, every later print does nothing, while prompts and the logout still
    // proceed.
    if (outputLost_) return;
    if (std::fputs(text.toUtf8().constData(), out_) >= 0 && std::fflush(out_) == 0) return;
    // The reader is gone (a pipe whose other end closed, a full disk): the
    // agent goes on without showing anything, and still logs out on a quit.
    outputLost_ = true;
    SENTREL_LOG("The output cannot be written (%s); going on without it", std::strerror(errno));
}

void TerminalFrontEnd::ask(Prompt prompt, const QString &question) {
    prompt_ = prompt;
    // Echo is off only for the password prompt; nextPrompt turns it back on.
    input_->setEcho(prompt != Prompt::Password);
    print(question);
}

void TerminalFrontEnd::startOrQueue(std::function<void()> prompt) {
    // For example, a trust question that arrives while a user name is being typed waits here until
    // the credentials have been answered.
    if (prompt_ == Prompt::None) {
        prompt();
        return;
    }
    queuedPrompts_.push_back(std::move(prompt));
}

void TerminalFrontEnd::nextPrompt() {
    // Reset before the next closure runs, so its ask() or startOrQueue sees no open question.
    prompt_ = Prompt::None;
    input_->setEcho(true);
    if (queuedPrompts_.empty()) return;
    auto next = std::move(queuedPrompts_.front());
    queuedPrompts_.pop_front();
    next();
}

void TerminalFrontEnd::handleState(int state, const QVariant &data) {
    SENTREL_LOG("Called with state %d", state);
    const QString name = stateName(state);
    // A state without a name is logged and dropped, and lastState_ keeps its old value.
    if (name.isEmpty()) {
        SENTREL_LOG("unkown NAC state %d", state);
        return;
    }
    // The engine reports a disconnect for every step of a failed attempt; the
    // user needs to hear of the change once.
    if (state != lastState_) print(QStringLiteral("Status: %1\tServer: %2\n").arg(name, server()));
    lastState_ = state;
    // Past connecting and authenticating, the engine is done with the saved
    // password for now: the store check no longer slows that down.
    if (state != kQVStateConnecting && state != kQVStateAuthenticated) startStoreCheck();
    switch (state) {
    case kQVStateNeedCredentials:
        // In this report, the data says whether the password may be saved.
        askCredentials(data.toBool());
        break;
    case kQVStateWrongCredentials:
        print(QStringLiteral("The server did not accept the user name or password.\n"));
        // The report's data is the choice made for the refused password; what
        // the PDP allows is the engine's to say.
        askCredentials(engine_.savePasswordAllowed());
        break;
    case kQVStateDisconnected:
        // A disconnect drops a half-answered credentials question. During a quit, this disconnect
        // is what ends the front end, with the exit code stored by logOutAndQuit.
        cancelCredentialsPrompt();
        if (quitting_) emit finished(exitCode_);
        break;
    default:
        break;
    }
}

void TerminalFrontEnd::notifyUser(const QString &message, int, const QVariant &) {
    print(QStringLiteral("Notice: %1\n").arg(printable(message)));
}

void TerminalFrontEnd::verifyFingerprint(const QString &fingerprint, const QString &cn,
                                         bool fingerprintChanged) {
    // The arguments are copied into the closure, so a question that waits in the queue still has
    // them.
    startOrQueue(
        [this, fingerprint, cn, fingerprintChanged] { askTrust(fingerprint, cn, fingerprintChanged); });
}

void TerminalFrontEnd::askTrust(const QString &fingerprint, const QString &cn, bool changed) {
    trustFingerprint_ = fingerprint;
    trustCn_ = cn;
    // With standard input already closed, the trust prompt is marked open so that noAnswerPossible
    // answers it as untrusted and quits.
    if (input_->atEnd()) {
        prompt_ = Prompt::Trust;
        noAnswerPossible(QStringLiteral("the certificate of %1 (fingerprint %2) is not trusted")
                             .arg(printable(engine_.getHost()), printable(fingerprint)));
        return;
    }
    QString text;
    if (changed) {
        text += QString::fromLatin1(kChangedWarning);
        // The replaced approval is described only when the engine's open question matches this
        // fingerprint and common name.
        const std::optional<TrustQuestion> question = engine_.openTrustQuestion();
        if (question && question->fingerprint == fingerprint && question->cn == cn)
            text += replacedApprovalText(*question) + QLatin1Char('\n');
    } else
        text += QStringLiteral("The server presents a certificate you have not approved yet.\n");
    text += QStringLiteral("  Server:      %1\n  Common name: %2\n  Fingerprint: %3\n")
                .arg(printable(engine_.getHost()), printable(cn), printable(fingerprint));
    text += QStringLiteral("Compare the fingerprint with the one your administrator gave you.\n");
    ask(Prompt::Trust, text + QStringLiteral("Trust this server? (yes/no): "));
}

void TerminalFrontEnd::answerTrust(const QString &answer) {
    const std::optional<bool> trust = yesOrNo(answer);
    if (!trust) {
        print(QStringLiteral("Please type yes or no: "));
        return;
    }
    // Copied before nextPrompt, because a queued trust question run by nextPrompt overwrites
    // trustFingerprint_ and trustCn_.
    const QString fingerprint = trustFingerprint_;
    const QString cn = trustCn_;
    nextPrompt();
    // Whatever follows the answer is news, even if it failed the same way before.
    status_.forgetToldFailure();
    engine_.verifyResponse(*trust ? 1 : 0, fingerprint, cn);
    if (!*trust) print(QStringLiteral("The certificate is not trusted.\n"));
}

bool TerminalFrontEnd::canSavePasswords() {
    startStoreCheck();
    // The first call waits for the background result and caches it; later calls read store_
    // without waiting.
    if (!store_) store_ = storeCheck_.get();
    return store_->reachable;
}

void TerminalFrontEnd::askCredentials(bool allowSave) {
    // The engine can ask for credentials again while a request is queued or being answered; only
    // one question runs at a time.
    if (credentialsQueued_ || prompt_ == Prompt::Username || prompt_ == Prompt::Password ||
        prompt_ == Prompt::SavePassword)
        return;
    credentialsQueued_ = true;
    // Under way while an earlier prompt is still answered.
    startStoreCheck();
    startOrQueue([this, allowSave] {
        // Cleared when the question actually starts, so a later request can queue again.
        credentialsQueued_ = false;
        if (input_->atEnd()) {
            prompt_ = Prompt::Username;
            noAnswerPossible(QStringLiteral("no user name and password can be read"));
            return;
        }
        // When the engine does not allow saving, the && stops before canSavePasswords, so there is
        // no wait for the store check.
        allowSave_ = allowSave && canSavePasswords();
        if (allowSave && !allowSave_ && !storeProblemSaid_) {
            storeProblemSaid_ = true;
            print(QStringLiteral("Passwords cannot be saved in this session: no secret service (keyring) "
                                 "can be reached (%1). The password you type is used for this session "
                                 "only.\n")
                      .arg(printable(store_->reason)));
        }
        username_.clear();
        password_.clear();
        // Read again at each question, so a change to the setting applies the next time
        // credentials are asked for.
        defaultUsername_ = platform::Settings::standard().stringForKey(kDefaultUserName).trimmed();
        askUsername();
    });
}

void TerminalFrontEnd::askUsername() {
    QString question = QStringLiteral("User name for %1").arg(printable(engine_.getHost()));
    if (!defaultUsername_.isEmpty()) question += QStringLiteral(" [%1]").arg(printable(defaultUsername_));
    ask(Prompt::Username, question + QStringLiteral(": "));
}

void TerminalFrontEnd::cancelCredentialsPrompt() {
    // Only a credentials question is cancelled; an open trust question stays.
    if (prompt_ != Prompt::Username && prompt_ != Prompt::Password && prompt_ != Prompt::SavePassword) return;
    // Ends the prompt line the user never finished.
    print(QStringLiteral("\n"));
    password_.clear();
    nextPrompt();
}

void TerminalFrontEnd::answerUsername(const QString &answer) {
    // A plain Enter takes the default: with a default of "alice", the empty answer gives "alice".
    // With no default, the question is asked again.
    const QString name = answer.isEmpty() ? defaultUsername_ : answer;
    if (name.isEmpty()) {
        askUsername();
        return;
    }
    username_ = name;
    ask(Prompt::Password, QStringLiteral("Password: "));
}

void TerminalFrontEnd::answerPassword(const platform::SecretText &answer) {
    // Echo was off, so the line end the user typed did not show.
    print(QStringLiteral("\n"));
    // An empty password is never sent; the prompt repeats.
    if (answer.isEmpty()) {
        ask(Prompt::Password, QStringLiteral("Password: "));
        return;
    }
    // Cloned because the line belongs to the caller and is only borrowed here.
    password_ = answer.clone();
    if (allowSave_) {
        ask(Prompt::SavePassword, QStringLiteral("Save the password in your keyring? (yes/no): "));
        return;
    }
    // When saving is not possible, the question is skipped as though the answer were no.
    answerSavePassword(QStringLiteral("no"));
}

void TerminalFrontEnd::answerSavePassword(const QString &answer) {
    // A plain Enter keeps the password unsaved.
    const std::optional<bool> save = answer.trimmed().isEmpty() ? false : yesOrNo(answer);
    if (!save) {
        print(QStringLiteral("Please type yes or no: "));
        return;
    }
    const QString username = username_;
    // Moved out so that no copy stays in the front end once the password is handed over; clear()
    // then leaves password_ empty whatever the move left behind.
    platform::SecretText password = std::move(password_);
    password_.clear();
    // Closing the prompt before useUsername means a credentials request that the engine makes in
    // response finds no open credentials prompt, so askCredentials' guard does not drop it.
    nextPrompt();
    engine_.useUsername(username, std::move(password), allowSave_ && *save);
}

void TerminalFrontEnd::lineRead(const platform::SecretText &line) {
    switch (prompt_) {
    case Prompt::None:
        // Enter while nothing is asked: the way to have a rejected
        // certificate asked about again.
        if (!quitting_ && engine_.isCertificateRejected(engine_.host())) askAgain();
        return;
    // A password goes out still as SecretText, before any conversion to QString.
    case Prompt::Password:
        answerPassword(line);
        return;
    default:
        break;
    }
    // Every other answer is decoded from UTF-8.
    const QString text = QString::fromUtf8(line.c_str(), qsizetype(line.size()));
    switch (prompt_) {
    case Prompt::Trust:
        answerTrust(text);
        break;
    case Prompt::Username:
        // The user name is trimmed here; yesOrNo trims the yes/no answers itself.
        answerUsername(text.trimmed());
        break;
    case Prompt::SavePassword:
        answerSavePassword(text);
        break;
    default:
        break;
    }
}

// With no question open, nothing happens now: a later askTrust or askCredentials finds atEnd() and
// gives up then.
void TerminalFrontEnd::endOfInput() {
    switch (prompt_) {
    case Prompt::Trust:
        print(QStringLiteral("\n"));
        noAnswerPossible(
            QStringLiteral("the certificate of %1 is not trusted").arg(printable(engine_.getHost())));
        break;
    case Prompt::Username:
    case Prompt::Password:
    case Prompt::SavePassword:
        print(QStringLiteral("\n"));
        noAnswerPossible(QStringLiteral("no user name and password can be read"));
        break;
    case Prompt::None:
        break;
    }
}

// Standard input is closed while a question waits for its answer: nobody can
// ever answer it, so the agent says so and ends instead of asking again and
// again. The open question gets the answer that keeps the server untrusted.
void TerminalFrontEnd::noAnswerPossible(const QString &what) {
    // Kept before prompt_ is reset, to know whether a trust question needs its answer.
    const Prompt open = prompt_;
    print(QStringLiteral("No answer possible: standard input is closed, so %1. Exiting.\n").arg(what));
    password_.clear();
    prompt_ = Prompt::None;
    queuedPrompts_.clear();
    // An open trust question is answered "not trusted" before the logout starts.
    if (open == Prompt::Trust) engine_.verifyResponse(0, trustFingerprint_, trustCn_);
    logOutAndQuit(kExitNoAnswer);
}

void TerminalFrontEnd::askAgain() {
    if (quitting_) return;
    // Returns false when no certificate has been rejected, and the engine is not restarted.
    if (!engine_.forgetRejectedCertificate()) {
        print(QStringLiteral("No certificate was rejected: there is nothing to ask again.\n"));
        return;
    }
    status_.forgetToldFailure();
    print(QStringLiteral("Asking again about the certificate of %1.\n").arg(server()));
    engine_.run();
}

void TerminalFrontEnd::followServerConfiguration(ServerConfiguration *configuration,
                                                 const platform::Settings *settings) {
    configuration_ = configuration;
    settings_ = settings;
    // Why there is no server is told through the status, like any failure;
    // the terminal adds when a retry found one.
    QObject::connect(configuration_, &ServerConfiguration::discoveryRetried, this, [this] {
        // An empty host means the retry still found no server; the status already says why, so
        // nothing is printed here.
        if (engine_.host().isEmpty() || quitting_) return;
        print(QStringLiteral("DNS SRV discovery found the server %1; it is used at the next attempt.\n")
                  .arg(server()));
    });
    status_.followServerConfiguration(*configuration_);
}

void TerminalFrontEnd::hintAtManualMode(const ConnectionFailure &failure) {
    // The rule base is the administrator's; anything else the user can mend.
    if (failure.kind != ConnectionFailure::Kind::NoServer || hintGiven_ || settings_ == nullptr ||
        configuration_ == nullptr || configuration_->source() == ServerConfiguration::Source::RuleBase)
        return;
    hintGiven_ = true;
    print(manualModeHint(*settings_));
}

void TerminalFrontEnd::logOutAndQuit(int exitCode) {
    // A second request finishes at once with the exit code from the first request; the new code is
    // ignored.
    if (quitting_) {
        emit finished(exitCode_);
        return;
    }
    quitting_ = true;
    exitCode_ = exitCode;
    print(QStringLiteral("\nLogging out...\n"));
    // Closes a half-answered credentials question so its prompt does not hang over the logout.
    cancelCredentialsPrompt();
    queuedPrompts_.clear();
    agent::beginQuit(engine_);
    // Past the bound the front end finishes anyway, and the process ends
    // without waiting any longer for the logout.
    QTimer::singleShot(agent::quitTimeLeftMs(engine_), this, [this] { emit finished(exitCode_); });
}

} // namespace sentrel
