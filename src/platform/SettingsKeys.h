// The settings keys of the agent and the other named constants its classes share.
#pragma once

#include <QString>

namespace sentrel {

// Settings keys.
inline const QString kServerMode = QStringLiteral("Server Mode");
inline const QString kServerAddress = QStringLiteral("Server Address");
inline const QString kServerPort = QStringLiteral("Server Port");
inline const QString kAdvancedMode = QStringLiteral("Advanced Mode");
inline const QString kAdvancedModeNew = QStringLiteral("Advanced Mode New");
inline const QString kPDPRuleBase = QStringLiteral("PDPConnectRuleBase");
inline const QString kPDPRuleBaseNew = QStringLiteral("PDPConnectRuleBaseNew");
inline const QString kLogMode = QStringLiteral("Log Mode");
inline const QString kLogDirectory = QStringLiteral("Log Directory");
inline const QString kDefaultUserName = QStringLiteral("DefaultUserName");

// Values of "Server Mode": DNS SRV discovery, or the PDP the settings name
// ("Server Address" and "Server Port", or the rule base with "Advanced Mode").
constexpr int kServerModeDiscovery = 0;
constexpr int kServerModeManual = 1;

// Rule records of the rule base.
inline const QString kRuleOrder = QStringLiteral("rule_order");
inline const QString kRuleType = QStringLiteral("type");
inline const QString kRuleSourceIp = QStringLiteral("source_ip");
inline const QString kRuleSourceNetMask = QStringLiteral("source_net_mask");
inline const QString kRulePdpList = QStringLiteral("PDPList");

// Server records of a rule's PDP list.
inline const QString kPdpAddress = QStringLiteral("address");
inline const QString kPdpUrl = QStringLiteral("url");
inline const QString kPdpPort = QStringLiteral("port");
inline const QString kPdpPriority = QStringLiteral("priority");

// Other shared constants.
inline const QString kPreferencesUpdatedNotification = QStringLiteral("PreferencesUpdated");
inline const QString kResetToDefaults = QStringLiteral("PreferencesResetToDefaults");
inline const QString kDatabaseFile = QStringLiteral("Database.plist");
inline const QString ApplicationName = QStringLiteral("Sentrel");
inline const QString kNotifyMsg = QStringLiteral("NotifyMsg");
inline const QString kNotifyImg = QStringLiteral("NotifyImg");
inline const QString kNotifyContext = QStringLiteral("NotifyContext");
constexpr int DEFAULT_PORT = 443;
// A stored port: 1 to 65535, or 0 for DEFAULT_PORT. Anything larger would be
// cut to 16 bits, another port, when the connection is made.
constexpr int MAX_PORT = 65535;
constexpr bool isStoredPort(long long port) {
    return port >= 0 && port <= MAX_PORT;
}

// Key of a login item's program path.
inline const QString kPathKey = QStringLiteral("Path");

// Where a window keeps its frame between runs: this prefix and the window's
// autosave name, as "x y width height".
inline const QString kWindowFrameKeyPrefix = QStringLiteral("Window Frame ");
inline const QString kPrefWindowAutosaveName = QStringLiteral("PrefWindow");

} // namespace sentrel
