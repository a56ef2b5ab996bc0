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

platform::SecretText Engine::storedPassword(const QString &username) const {
    std::optional<platform::SecretText> password =
        AGKeychain::getPasswordFromKeychainItem(kKeychainItemName, kKeychainItemKind, username);
    return password ? std::move(*password) : platform::SecretText();
}

void Engine::deleteSavedCredentials() {
    const QString username = savedUsername();
    if (username.isEmpty()) return;
    if (!AGKeychain::deleteKeychainItem(kKeychainItemName, kKeychainItemKind, username))
        SENTREL_LOG("DeleteSavedCredentials: Failed deleteing saved credentials");
}

void Engine::rememberUser(const QString &username, const platform::SecretText &password, bool save) {
    platform::Settings &settings = platform::Settings::standard();
    const QString previous = settings.stringForKey(kDefaultUserName);
    settings.setObject(username, kDefaultUserName);
    if (!settings.synchronize()) SENTREL_LOG("Failed getting user defaults");
    if (!save) return;

    SENTREL_LOG("Auth: saving credentials. deleting priviously saved credentials");
    if (AGKeychain::checkForExistanceOfKeychainItem(kKeychainItemName, kKeychainItemKind, username)) {
        if (!AGKeychain::modifyKeychainItem(kKeychainItemName, kKeychainItemKind, username, password))
            SENTREL_LOG("Failed saving password in key chain");
        return;
    }
    if (!previous.isEmpty() &&
        AGKeychain::checkForExistanceOfKeychainItem(kKeychainItemName, kKeychainItemKind, previous) &&
        !AGKeychain::deleteKeychainItem(kKeychainItemName, kKeychainItemKind, previous))
        SENTREL_LOG("DeleteSavedCredentials: Failed deleteing saved credentials");
    if (!AGKeychain::addKeychainItem(kKeychainItemName, kKeychainItemKind, username, password))
        SENTREL_LOG("Failed saving password in key chain");
}

} // namespace sentrel
