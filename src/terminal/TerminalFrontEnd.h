// The terminal front end: an engine delegate that prints each change of state
// with the server and why an attempt failed, asks on the terminal whether to
// trust a certificate and for the user's credentials, and prints notifications
// as lines.
#pragma once

#include <QObject>
#include <QString>

#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <optional>

#include "agent/FailureText.h"
#include "engine/EngineConstants.h"
#include "engine/QVEngineDelegate.h"
#include "platform/SecretText.h"

namespace sentrel {

class Engine;
class ServerConfiguration;

namespace agent {
class AgentStatus;
}
class TerminalInput;

namespace platform {
class Settings;
}

// Exit code when a question could not be answered because standard input is closed.
constexpr int kExitNoAnswer = 3;

class TerminalFrontEnd : public QObject, public QVEngineDelegate {
    Q_OBJECT

public:
    // Reads answers from inputFd and writes to output; owns neither the engine
    // nor its status, whose failures it prints once each.
    TerminalFrontEnd(Engine &engine, agent::AgentStatus &status, int inputFd, FILE *output,
                     QObject *parent = nullptr);
    ~TerminalFrontEnd() override;

    void verifyFingerprint(const QString &fingerprint, const QString &cn, bool fingerprintChanged) override;
    void handleState(int state, const QVariant &data) override;
    void notifyUser(const QString &message, int image, const QVariant &clickContext) override;

    // Ctrl-C: log out, then finish with exitCode once the engine reports the
    // disconnect. A second request finishes at once.
    void logOutAndQuit(int exitCode = 0);

    // The user's request to be asked again about certificates rejected before.
    void askAgain();

    // How a rejected certificate can be asked about again from here.
    AskAgainHints askAgainHints() const;

    // Prints the state line, as the running agent's answer to a second start.
    void showState();
    // Prints a line of the agent's own (text ends in a newline).
    void tell(const QString &text) { print(text); }

    // Says why there is no server whenever the engine is left without one and
    // the reason differs from the one last said; at once, after each
    // disconnect and after each discovery retry. With it, once, where the
    // settings file is and how to name a server in it. Neither is owned.
    void followServerConfiguration(ServerConfiguration *configuration, const platform::Settings *settings);

signals:
    // The front end is done: logged out after a quit request.
    void finished(int exitCode);

private:
    enum class Prompt { None, Trust, Username, Password, SavePassword };

    void print(const QString &text);
    void ask(Prompt prompt, const QString &question);
    void startOrQueue(std::function<void()> prompt);
    void nextPrompt();
    void askTrust(const QString &fingerprint, const QString &cn, bool changed);
    void askCredentials(bool allowSave);
    void askUsername();
    void cancelCredentialsPrompt();
    void lineRead(const platform::SecretText &line);
    void answerTrust(const QString &answer);
    void answerUsername(const QString &answer);
    void answerPassword(const platform::SecretText &answer);
    void answerSavePassword(const QString &answer);
    void endOfInput();
    void noAnswerPossible(const QString &what);
    bool canSavePasswords();
    QString server() const;
    // After the first explanation of why there is no server that the user can
    // mend, how to name one.
    void hintAtManualMode(const ConnectionFailure &failure);

    Engine &engine_;
    FILE *out_;
    bool outputLost_ = false; // a write to out_ failed: nothing more is written
    TerminalInput *input_;
    Prompt prompt_ = Prompt::None;
    std::deque<std::function<void()>> queuedPrompts_;
    bool credentialsQueued_ = false;

    // The question being answered.
    QString trustFingerprint_;
    QString trustCn_;
    bool allowSave_ = false;
    QString defaultUsername_;
    QString username_;
    platform::SecretText password_;

    // The state printed last, so that each change is said once.
    int lastState_ = kQVStateNone;
    agent::AgentStatus &status_;

    // Whether the secret store can take a password, found out in the
    // background (D-Bus may take a moment) and said once if not. It starts
    // once the engine is connected, asks for credentials or gives up, not
    // while it connects: the engine reads the saved password then (which
    // mostly makes asking unnecessary), and the check would slow that down.
    struct StoreCheck {
        bool reachable = false;
        QString reason;
    };
    std::future<StoreCheck> storeCheck_;
    void startStoreCheck();
    std::optional<StoreCheck> store_;
    bool storeProblemSaid_ = false;

    bool quitting_ = false;
    int exitCode_ = 0;

    ServerConfiguration *configuration_ = nullptr;
    const platform::Settings *settings_ = nullptr;
    bool hintGiven_ = false;
};

} // namespace sentrel
