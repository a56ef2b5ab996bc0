// The user's saved PDP password in the desktop's secret store (the Secret
// Service: gnome-keyring, KWallet). An item is found by its label, description
// and account attributes, all three matched exactly; the agent uses label
// "NAC", description "UserPwd" and the user name as account, so that
//   secret-tool lookup label NAC description UserPwd account NAME
// finds what it saved. Class operations only; safe from any thread (calls take
// turns), each call talks to the service afresh, through a run of
// sentrel-keyring-helper (so libsecret never loads into the agent). Without a
// reachable service or helper
// every operation fails (and logs why); a password is then never kept anywhere
// else.
#pragma once

#include "platform/SecretText.h"

#include <QString>

#include <optional>

typedef struct _SecretItem SecretItem;

namespace sentrel {

class AGKeychain {
public:
    AGKeychain() = delete;

    // True when at least one item matches; false when none does or the store
    // cannot be searched.
    static bool checkForExistanceOfKeychainItem(const QString &itemName, const QString &itemKind,
                                                const QString &username);

    // Stores password under the three attributes in the default collection
    // (the service creates or unlocks that collection when it must, which may
    // ask the user). An item with the same attributes gets the new password
    // instead of a twin. True when the item was stored.
    static bool addKeychainItem(const QString &itemName, const QString &itemKind, const QString &username,
                                const platform::SecretText &password);

    // Replaces the password of the first matching item. False when nothing
    // matches or the store refuses.
    static bool modifyKeychainItem(const QString &itemName, const QString &itemKind, const QString &username,
                                   const platform::SecretText &newPassword);

    // Deletes one matching item (the last one found). True when it was deleted
    // or nothing matched; false when the deletion failed or the store could
    // not be searched (so the item may still be there).
    static bool deleteKeychainItem(const QString &itemName, const QString &itemKind, const QString &username);

    // The password of the first matching item: at most its first 1023 bytes,
    // up to a NUL byte, as UTF-8. Empty when the item's secret cannot be read
    // or is not UTF-8; nothing when no item matches or the store cannot be
    // searched. When an item matched but its password could not be had (a
    // locked keyring the user did not unlock), *problem (if given) says why,
    // in the service's words where it gave some; it is left alone otherwise.
    static std::optional<platform::SecretText>
    getPasswordFromKeychainItem(const QString &itemName, const QString &itemKind, const QString &username,
                                QString *problem = nullptr);

    // The same password, but only if it can be had without asking the user
    // (a locked store is not unlocked); nothing otherwise, and nothing is
    // logged. For reading the saved password ahead of the moment it is
    // needed, where a prompt would come too early.
    static std::optional<platform::SecretText>
    peekPasswordFromKeychainItem(const QString &itemName, const QString &itemKind, const QString &username);

    // Whether the store can be reached now (a session bus with a secret
    // service on it); when not, *reason (if given) says why, in the service's
    // words. For front ends that offer to save a password only where it can be.
    static bool isStoreReachable(QString *reason = nullptr);

    // The password held by item, read the same way; nothing when the store
    // cannot hand it out (a locked item the user did not unlock, for one).
    // A libsecret item exists only in the process connected to the service,
    // so this is defined in src/keyring-helper/AGKeychain_item.cpp and built
    // into the keyring helper (and tests that hold such items), not the agent.
    static std::optional<platform::SecretText> getPasswordFromSecKeychainItemRef(SecretItem *item);
};

} // namespace sentrel
