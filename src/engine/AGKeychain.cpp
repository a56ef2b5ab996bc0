#include "engine/AGKeychain.h"

#include "log/DebuggingMessages.h"
#include "platform/KeyringClient.h"

#include <mutex>

namespace sentrel {

using platform::KeyringOperation;
using platform::KeyringReply;
using platform::KeyringRequest;
using platform::KeyringStatus;

namespace {

// Calls take turns: two at once could each make the service ask the user to
// unlock the same collection, and a save racing a delete could leave either
// outcome. Calls are few and short but for such a prompt.
std::mutex &storeMutex() {
    static std::mutex mutex;
    return mutex;
}

// Runs one request in the keyring helper (which talks to the service).
KeyringReply ask(KeyringOperation operation, const QString &itemName, const QString &itemKind,
                 const QString &username, const platform::SecretText *secret = nullptr) {
    KeyringRequest request;
    request.operation = operation;
    request.label = itemName.toStdString();
    request.description = itemKind.toStdString();
    request.account = username.toStdString();
    if (secret) request.secret = platform::WipedBytes(secret->view());
    std::lock_guard lock(storeMutex());
    return platform::callKeyringHelper(request);
}

} // namespace

std::optional<platform::SecretText> AGKeychain::peekPasswordFromKeychainItem(const QString &itemName,
                                                                             const QString &itemKind,
                                                                             const QString &username) {
    const KeyringReply reply = ask(KeyringOperation::Peek, itemName, itemKind, username);
    if (reply.status != KeyringStatus::Ok) return std::nullopt;
    return platform::SecretText(reply.secret.view());
}

bool AGKeychain::isStoreReachable(QString *reason) {
    KeyringRequest request;
    request.operation = KeyringOperation::Probe;
    // The probe does not take its turn: it never asks the user anything and
    // changes nothing, and it is made at start, next to the read of the
    // saved password, which it would otherwise hold up.
    const KeyringReply reply = platform::callKeyringHelper(request);
    if (reply.status == KeyringStatus::Ok) return true;
    SENTREL_LOG("secret service: %s", reply.message.c_str());
    if (reason) *reason = QString::fromStdString(reply.message);
    return false;
}

bool AGKeychain::checkForExistanceOfKeychainItem(const QString &itemName, const QString &itemKind,
                                                 const QString &username) {
    const KeyringReply reply = ask(KeyringOperation::Count, itemName, itemKind, username);
    if (reply.status != KeyringStatus::Ok) {
        SENTREL_LOG("status %d from SecKeychainSearchCreateFromAttributes\n", reply.code);
        SENTREL_LOG("secret service: %s", reply.message.c_str());
        return false;
    }
    SENTREL_LOG("%d items found\n", static_cast<int>(reply.count));
    return reply.count != 0;
}

bool AGKeychain::addKeychainItem(const QString &itemName, const QString &itemKind, const QString &username,
                                 const platform::SecretText &password) {
    const KeyringReply reply = ask(KeyringOperation::Store, itemName, itemKind, username, &password);
    if (reply.status != KeyringStatus::Ok) {
        SENTREL_LOG("Error creating new item: %d\n", reply.code);
        SENTREL_LOG("secret service: %s", reply.message.c_str());
        return false;
    }
    return true;
}

bool AGKeychain::modifyKeychainItem(const QString &itemName, const QString &itemKind, const QString &username,
                                    const platform::SecretText &newPassword) {
    const KeyringReply reply = ask(KeyringOperation::Replace, itemName, itemKind, username, &newPassword);
    if (reply.status == KeyringStatus::NotFound) return false;
    if (reply.status != KeyringStatus::Ok) {
        SENTREL_LOG("Error modifying item: %d", reply.code);
        SENTREL_LOG("secret service: %s", reply.message.c_str());
        return false;
    }
    return true;
}

bool AGKeychain::deleteKeychainItem(const QString &itemName, const QString &itemKind,
                                    const QString &username) {
    // A store that cannot be searched may still hold the item: that is a
    // failure to delete, not "nothing to delete".
    const KeyringReply reply = ask(KeyringOperation::Delete, itemName, itemKind, username);
    if (reply.status != KeyringStatus::Ok) {
        SENTREL_LOG("Error deleting item: %d\n", reply.code);
        SENTREL_LOG("secret service: %s", reply.message.c_str());
        return false;
    }
    return true;
}

std::optional<platform::SecretText> AGKeychain::getPasswordFromKeychainItem(const QString &itemName,
                                                                            const QString &itemKind,
                                                                            const QString &username,
                                                                            QString *problem) {
    const KeyringReply reply = ask(KeyringOperation::Read, itemName, itemKind, username);
    const QString said = QString::fromStdString(reply.message);
    switch (reply.status) {
    case KeyringStatus::Ok:
        return platform::SecretText(reply.secret.view());
    case KeyringStatus::NotFound:
        return std::nullopt;
    case KeyringStatus::Unreadable:
        // An item is there but its secret could not be had: an empty
        // password, which the engine treats like none and asks the user.
        SENTREL_LOG("Error = %d\n", reply.code);
        if (!reply.message.empty()) SENTREL_LOG("secret service: %s", reply.message.c_str());
        if (problem)
            *problem = said.isEmpty() ? QStringLiteral("it is locked and was not unlocked") : said;
        return platform::SecretText();
    case KeyringStatus::Failed:
        break;
    }
    SENTREL_LOG("SecKeychainSearchCreateFromAttributes failed, error %d\n", reply.code);
    SENTREL_LOG("secret service: %s", reply.message.c_str());
    // Said nowhere: the store could not even be searched, so whether a
    // password was saved there at all is unknown.
    return std::nullopt;
}

} // namespace sentrel
