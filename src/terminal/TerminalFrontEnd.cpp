#include "terminal/TerminalFrontEnd.h"

#include <QTimer>

#include <unistd.h>

#include "engine/Engine.h"
#include "engine/EngineConstants.h"
#include "engine/ServerConfiguration.h"
#include "log/DebuggingMessages.h"
#include "terminal/TerminalInput.h"

namespace sentrel {

namespace {

// How long a quit waits for the logout report before it ends anyway; the
// engine's destruction still lets a logout that is under way finish.
constexpr int kQuitGraceMs = 15000;

const char *const kChangedWarning =
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
    "@    WARNING: THE SERVER'S CERTIFICATE HAS CHANGED!       @\n"
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
    "IT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!\n"
    "Someone could be intercepting your connection right now (a man-in-the-middle\n"
    "attack), or the administrator has replaced the server's certificate.\n"
    "The certificate below differs from the one you approved for this server.\n"
    "Do not trust it unless your administrator confirms this fingerprint.\n";

QString stateName(int state) {
    switch (state) {
    case kQVStateNeedCredentials:
        return QStringLiteral("Credentials needed");
    case kQVStateAuthenticated:
        return QStringLiteral("Authenticated");
    case kQVStateWrongCredentials:
        return QStringLiteral("Wrong credentials");
    case kQVStateConnecting:
        return QStringLiteral("Connecting");
    case kQVStateConnected:
        return QStringLiteral("Connected");
    case kQVStateDisconnected:
        return QStringLiteral("Disconnected");
    default:
        return QString();
    }
}

// Text that comes from the server (the certificate's name) or from the
// settings goes to the terminal with its control characters replaced, so it
// cannot move the cursor, clear the warning or fake a prompt.
QString printable(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text)
        out.append(c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ? QChar(u'?')
                                                                                               : c);
    return out;
}

bool isYes(const QString &answer) {
    const QString a = answer.trimmed().toLower();
    return a == QLatin1String("y") || a == QLatin1String("yes");
}

bool isNo(const QString &answer) {
    const QString a = answer.trimmed().toLower();
    return a.isEmpty() || a == QLatin1String("n") || a == QLatin1String("no");
}

} // namespace

TerminalFrontEnd::TerminalFrontEnd(Engine &engine, int inputFd, FILE *output, QObject *parent)
    : QObject(parent), engine_(engine), out_(output), input_(new TerminalInput(inputFd, this)) {
    input_->onLine = [this](const platform::SecretText &line) { lineRead(line); };
    input_->onEnd = [this] { endOfInput(); };
}

TerminalFrontEnd::~TerminalFrontEnd() {
    password_.clear();
}

QString TerminalFrontEnd::server() const {
    return printable(engine_.getHost()) + QLatin1Char(':') + QString::number(engine_.port());
}

void TerminalFrontEnd::print(const QString &text) {
    std::fputs(text.toUtf8().constData(), out_);
    std::fflush(out_);
}

void TerminalFrontEnd::ask(Prompt prompt, const QString &question) {
    prompt_ = prompt;
    input_->setEcho(prompt != Prompt::Password);
    print(question);
}

void TerminalFrontEnd::startOrQueue(std::function<void()> prompt) {
    if (prompt_ == Prompt::None) {
        prompt();
        return;
    }
    queuedPrompts_.push_back(std::move(prompt));
}

void TerminalFrontEnd::nextPrompt() {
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
    if (name.isEmpty()) {
        SENTREL_LOG("unkown NAC state %d", state);
        return;
    }
    print(QStringLiteral("Status: %1\tServer: %2\n").arg(name, server()));
    switch (state) {
    case kQVStateNeedCredentials:
        askCredentials(data.toBool());
        break;
    case kQVStateWrongCredentials:
        print(QStringLiteral("The server did not accept the user name or password.\n"));
        askCredentials(data.toBool());
        break;
    case kQVStateDisconnected:
        cancelCredentialsPrompt();
        if (quitting_) {
            emit finished();
            break;
        }
        explainMissingServer();
        break;
    case kQVStateConnecting:
        // A server is in use again: a later failure is worth saying anew.
        lastExplanation_.clear();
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
    startOrQueue(
        [this, fingerprint, cn, fingerprintChanged] { askTrust(fingerprint, cn, fingerprintChanged); });
}

void TerminalFrontEnd::askTrust(const QString &fingerprint, const QString &cn, bool changed) {
    if (input_->atEnd()) {
        print(QStringLiteral("No answer possible (input closed): the certificate is not trusted.\n"));
        engine_.verifyResponse(0, fingerprint, cn);
        nextPrompt();
        return;
    }
    trustFingerprint_ = fingerprint;
    trustCn_ = cn;
    QString text;
    if (changed)
        text += QString::fromLatin1(kChangedWarning);
    else
        text += QStringLiteral("The server presents a certificate you have not approved yet.\n");
    text += QStringLiteral("  Server:      %1\n  Common name: %2\n  Fingerprint: %3\n")
                .arg(printable(engine_.getHost()), printable(cn), printable(fingerprint));
    text += QStringLiteral("Compare the fingerprint with the one your administrator gave you.\n");
    ask(Prompt::Trust, text + QStringLiteral("Trust this server? (yes/no): "));
}

void TerminalFrontEnd::answerTrust(const QString &answer) {
    const QString a = answer.trimmed().toLower();
    if (a != QLatin1String("yes") && a != QLatin1String("no")) {
        print(QStringLiteral("Please type yes or no: "));
        return;
    }
    const bool trust = a == QLatin1String("yes");
    const QString fingerprint = trustFingerprint_;
    const QString cn = trustCn_;
    nextPrompt();
    engine_.verifyResponse(trust ? 1 : 0, fingerprint, cn);
    if (!trust) print(QStringLiteral("The certificate is not trusted.\n"));
}

void TerminalFrontEnd::askCredentials(bool allowSave) {
    if (credentialsQueued_ || prompt_ == Prompt::Username || prompt_ == Prompt::Password ||
        prompt_ == Prompt::SavePassword)
        return;
    credentialsQueued_ = true;
    startOrQueue([this, allowSave] {
        credentialsQueued_ = false;
        if (input_->atEnd()) {
            print(QStringLiteral("No credentials can be read (input closed): disconnecting.\n"));
            nextPrompt();
            engine_.useUsername(QString(), platform::SecretText(), false);
            return;
        }
        allowSave_ = allowSave;
        username_.clear();
        password_.clear();
        ask(Prompt::Username, QStringLiteral("User name for %1: ").arg(printable(engine_.getHost())));
    });
}

void TerminalFrontEnd::cancelCredentialsPrompt() {
    if (prompt_ != Prompt::Username && prompt_ != Prompt::Password && prompt_ != Prompt::SavePassword) return;
    print(QStringLiteral("\n"));
    password_.clear();
    nextPrompt();
}

void TerminalFrontEnd::answerUsername(const QString &answer) {
    if (answer.isEmpty()) {
        print(QStringLiteral("User name for %1: ").arg(printable(engine_.getHost())));
        return;
    }
    username_ = answer;
    ask(Prompt::Password, QStringLiteral("Password: "));
}

void TerminalFrontEnd::answerPassword(const platform::SecretText &answer) {
    // Echo was off, so the line end the user typed did not show.
    print(QStringLiteral("\n"));
    if (answer.isEmpty()) {
        ask(Prompt::Password, QStringLiteral("Password: "));
        return;
    }
    password_ = answer.clone();
    if (allowSave_) {
        ask(Prompt::SavePassword, QStringLiteral("Save the password in your keyring? (yes/no): "));
        return;
    }
    answerSavePassword(QStringLiteral("no"));
}

void TerminalFrontEnd::answerSavePassword(const QString &answer) {
    if (!isYes(answer) && !isNo(answer)) {
        print(QStringLiteral("Please type yes or no: "));
        return;
    }
    const bool save = allowSave_ && isYes(answer);
    const QString username = username_;
    platform::SecretText password = std::move(password_);
    password_.clear();
    nextPrompt();
    engine_.useUsername(username, std::move(password), save);
}

void TerminalFrontEnd::lineRead(const platform::SecretText &line) {
    switch (prompt_) {
    case Prompt::None:
        return;
    case Prompt::Password:
        answerPassword(line);
        return;
    default:
        break;
    }
    const QString text = QString::fromUtf8(line.c_str(), qsizetype(line.size()));
    switch (prompt_) {
    case Prompt::Trust:
        answerTrust(text);
        break;
    case Prompt::Username:
        answerUsername(text.trimmed());
        break;
    case Prompt::SavePassword:
        answerSavePassword(text);
        break;
    default:
        break;
    }
}

void TerminalFrontEnd::endOfInput() {
    switch (prompt_) {
    case Prompt::Trust:
        print(QStringLiteral("\nNo answer (input closed): the certificate is not trusted.\n"));
        answerTrust(QStringLiteral("no"));
        break;
    case Prompt::Username:
    case Prompt::Password:
    case Prompt::SavePassword:
        print(QStringLiteral("\nNo credentials given (input closed): disconnecting.\n"));
        nextPrompt();
        engine_.useUsername(QString(), platform::SecretText(), false);
        break;
    case Prompt::None:
        break;
    }
}

void TerminalFrontEnd::followServerConfiguration(ServerConfiguration *configuration) {
    configuration_ = configuration;
    QObject::connect(configuration_, &ServerConfiguration::discoveryRetried, this, [this] {
        if (engine_.host().isEmpty()) {
            explainMissingServer();
            return;
        }
        print(QStringLiteral("DNS SRV discovery found the server %1; it is used at the next attempt.\n")
                  .arg(server()));
        lastExplanation_.clear();
    });
    explainMissingServer();
}

void TerminalFrontEnd::explainMissingServer() {
    if (configuration_ == nullptr) return;
    const QString text = configuration_->missingServerText();
    if (text.isEmpty() || text == lastExplanation_) return;
    lastExplanation_ = text;
    print(QStringLiteral("No server: %1\n").arg(printable(text)));
}

void TerminalFrontEnd::logOutAndQuit() {
    if (quitting_) {
        emit finished();
        return;
    }
    quitting_ = true;
    print(QStringLiteral("\nLogging out...\n"));
    cancelCredentialsPrompt();
    queuedPrompts_.clear();
    engine_.stop();
    QTimer::singleShot(kQuitGraceMs, this, [this] { emit finished(); });
}

} // namespace sentrel
