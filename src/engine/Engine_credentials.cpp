// Saved credentials: the user name in the settings store, the password in the
// user's secret store.
#include "engine/AGKeychain.h"
#include "engine/Engine.h"
#include "log/DebuggingMessages.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"

namespace sentrel {

QString Engine::savedUsername() const {
    return platform::Settings::standard().stringForKey(kDefaultUserName);
}

void Engine::readPasswordAhead(bool replace) {
    if (passwordAhead_.valid() && !replace) return;
    const QString username = savedUsername();
    if (username.isEmpty() || haveKeptCredentials_) {
        passwordAhead_ = {};
        return;
    }
    passwordAheadUser_ = username;
    passwordAhead_ = std::async(std::launch::async, [username] {
        return AGKeychain::peekPasswordFromKeychainItem(kKeychainItemName, kKeychainItemKind, username);
    });
}

platform::SecretText Engine::storedPassword(const QString &username, QString *problem) {
    if (passwordAhead_.valid()) {
        std::optional<platform::SecretText> ahead = passwordAhead_.get();
        if (ahead && !ahead->isEmpty() && passwordAheadUser_ == username) return std::move(*ahead);
    }
    // None read ahead, or none to be had without the user: the full read.
    std::optional<platform::SecretText> password =
        AGKeychain::getPasswordFromKeychainItem(kKeychainItemName, kKeychainItemKind, username, problem);
    return password ? std::move(*password) : platform::SecretText();
}

void Engine::tellSavedPasswordUnreadable(const QString &username, const QString &problem) {
    ConnectionFailure failure;
    failure.kind = ConnectionFailure::Kind::SavedPasswordUnreadable;
    failure.host = host();
    failure.port = port();
    failure.user = username;
    failure.message = problem;
    // Not the end of an attempt: the user is asked for the password next, and
    // needs to know why the saved one was not used.
    postToMain([this, failure] { emit failureReported(failure); });
}

bool Engine::deleteSavedCredentials() {
    const QString username = savedUsername();
    if (username.isEmpty()) return true;
    if (AGKeychain::deleteKeychainItem(kKeychainItemName, kKeychainItemKind, username)) return true;
    SENTREL_LOG("DeleteSavedCredentials: Failed deleteing saved credentials");
    return false;
}

void Engine::rememberUser(const QString &username, const platform::SecretText &password, bool save) {
    platform::Settings &settings = platform::Settings::standard();
    const QString previous = settings.stringForKey(kDefaultUserName);
    settings.setObject(username, kDefaultUserName);
    if (!settings.synchronize()) {
        SENTREL_LOG("Failed getting user defaults");
        performNotifyUser(QStringLiteral("Your user name could not be saved in the settings file %1; it is "
                                         "used until the agent quits.")
                              .arg(settings.userFile()));
    }
    if (!save) return;

    SENTREL_LOG("Auth: saving credentials. deleting priviously saved credentials");
    bool saved = false;
    if (AGKeychain::checkForExistanceOfKeychainItem(kKeychainItemName, kKeychainItemKind, username)) {
        saved = AGKeychain::modifyKeychainItem(kKeychainItemName, kKeychainItemKind, username, password);
    } else {
        if (!previous.isEmpty() &&
            AGKeychain::checkForExistanceOfKeychainItem(kKeychainItemName, kKeychainItemKind, previous) &&
            !AGKeychain::deleteKeychainItem(kKeychainItemName, kKeychainItemKind, previous))
            SENTREL_LOG("DeleteSavedCredentials: Failed deleteing saved credentials");
        saved = AGKeychain::addKeychainItem(kKeychainItemName, kKeychainItemKind, username, password);
    }
    if (!saved) {
        SENTREL_LOG("Failed saving password in key chain");
        // The user asked for it to be kept: they must not expect it at the next start.
        performNotifyUser(QStringLiteral("Your password could not be saved in the keyring (it is missing, "
                                         "locked or refused it); it is used for this session only."));
    }
}

} // namespace sentrel
