// The terminal front end: an engine delegate that prints every state with the
// server, asks on the terminal whether to trust a certificate and for the user's
// credentials, and prints notifications as lines.
#pragma once

#include <QObject>
#include <QString>

#include <cstdio>
#include <deque>
#include <functional>

#include "engine/QVEngineDelegate.h"
#include "platform/SecretText.h"

namespace sentrel {

class Engine;
class ServerConfiguration;
class TerminalInput;

class TerminalFrontEnd : public QObject, public QVEngineDelegate {
    Q_OBJECT

public:
    // Reads answers from inputFd and writes to output; does not own the engine.
    TerminalFrontEnd(Engine &engine, int inputFd, FILE *output, QObject *parent = nullptr);
    ~TerminalFrontEnd() override;

    void verifyFingerprint(const QString &fingerprint, const QString &cn, bool fingerprintChanged) override;
    void handleState(int state, const QVariant &data) override;
    void notifyUser(const QString &message, int image, const QVariant &clickContext) override;

    // Ctrl-C: log out, then finish once the engine reports the disconnect.
    void logOutAndQuit();

    // Says why there is no server whenever the engine is left without one and
    // the reason differs from the one last said; at once, after each
    // disconnect and after each discovery retry. Not owned.
    void followServerConfiguration(ServerConfiguration *configuration);

signals:
    // The front end is done: logged out after a quit request.
    void finished();

private:
    enum class Prompt { None, Trust, Username, Password, SavePassword };

    void print(const QString &text);
    void ask(Prompt prompt, const QString &question);
    void startOrQueue(std::function<void()> prompt);
    void nextPrompt();
    void askTrust(const QString &fingerprint, const QString &cn, bool changed);
    void askCredentials(bool allowSave);
    void cancelCredentialsPrompt();
    void lineRead(const platform::SecretText &line);
    void answerTrust(const QString &answer);
    void answerUsername(const QString &answer);
    void answerPassword(const platform::SecretText &answer);
    void answerSavePassword(const QString &answer);
    void endOfInput();
    QString server() const;
    void explainMissingServer();

    Engine &engine_;
    FILE *out_;
    TerminalInput *input_;
    Prompt prompt_ = Prompt::None;
    std::deque<std::function<void()>> queuedPrompts_;
    bool credentialsQueued_ = false;

    // The question being answered.
    QString trustFingerprint_;
    QString trustCn_;
    bool allowSave_ = false;
    QString username_;
    platform::SecretText password_;

    bool quitting_ = false;

    ServerConfiguration *configuration_ = nullptr;
    QString lastExplanation_;
};

} // namespace sentrel
