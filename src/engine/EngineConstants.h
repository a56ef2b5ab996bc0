// Numbers and dictionary keys the engine shares with its front ends: the state
// numbers it reports, and the keys of the requests it hands to the main thread.
#pragma once

#include <QString>

namespace sentrel {

// State numbers of a state report.
constexpr int kQVStateNone = 0;
constexpr int kQVStateNeedCredentials = 1;
constexpr int kQVStateAuthenticated = 2;
constexpr int kQVStateWrongCredentials = 3;
constexpr int kQVStateConnecting = 4;
constexpr int kQVStateConnected = 5;
constexpr int kQVStateDisconnected = 6;

// State report.
inline const QString kQVStateNum = QStringLiteral("StateNum");
inline const QString kQVStateData = QStringLiteral("StateData");

// Fingerprint request.
inline const QString kQVFingerPrint = QStringLiteral("FingerPrint");
inline const QString kQVCN = QStringLiteral("CN");
inline const QString kQVFPChanged = QStringLiteral("FPChanged");

// Credentials request. The engine carries it as a CredentialsRequest (Engine.h) so
// that the password never sits in an implicitly shared string; the key names stay
// for the log and for front ends that describe a request.
inline const QString kQVCredentialsType = QStringLiteral("CredentialsType");
inline const QString kQVUsername = QStringLiteral("Username");
inline const QString kQVPassword = QStringLiteral("Password");
inline const QString kQVSaveCredentials = QStringLiteral("SaveCredentials");

// The only credentials type the PDP is asked to check.
constexpr int kQVCredentialsUserPassword = 0;

// Keychain item of the saved password.
inline const QString kKeychainItemName = QStringLiteral("NAC");
inline const QString kKeychainItemKind = QStringLiteral("UserPwd");

// Seconds between a failed verification or authentication and the next attempt.
constexpr double kReconnectInterval = 30.0;

// Network time-out handed to every new protocol session, in seconds.
constexpr int kDefaultOperationTimeout = 10;

} // namespace sentrel
