/*
 * Builds the English texts the terminal front end prints: the name of a state number, what became
 * of an unreadable settings file or fingerprint database, and how to name a server by hand. Every
 * file path and error text passes through printable before it goes into a message, and every
 * problem or hint text ends with a newline.
 */
#include "terminal/TerminalMessages.h"

#include <QFileInfo>

#include "engine/EngineConstants.h"

namespace sentrel {

// Any number without a case falls to default and gets an empty QString, so a caller can test
// isEmpty to tell a state it has no name for.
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

QString settingsProblemText(const platform::Settings::LoadProblem &problem) {
    const QString lead = QStringLiteral("The settings file %1 could not be read (%2). ")
                             .arg(printable(problem.file), printable(problem.error));
    // An empty movedTo means the file stayed where it was; the text then says nothing is saved to
    // it, otherwise it names the new place.
    if (problem.movedTo.isEmpty())
        return lead + QStringLiteral("It was left as it is and nothing is saved to it; the defaults are in "
                                     "force until it is repaired.\n");
    return lead +
           QStringLiteral("It was moved to %1; the defaults are in force.\n").arg(printable(problem.movedTo));
}

QString databaseProblemText(const platform::FileLoadProblem &problem) {
    const QString lead = QStringLiteral("The fingerprint database %1 could not be read (%2). ")
                             .arg(printable(problem.file), printable(problem.error));
    // The tail both outcomes end with, so the two texts close in the same words.
    const QString asked = QStringLiteral("servers you approved before are asked about again.\n");
    if (problem.movedTo.isEmpty())
        return lead +
               QStringLiteral("It was left as it is and no approval is saved to it until it is "
                              "repaired; ") +
               asked;
    return lead + QStringLiteral("It was moved to %1; ").arg(printable(problem.movedTo)) + asked;
}

QString manualModeHint(const platform::Settings &settings) {
    const QString file = printable(settings.userFile());
    // Checked at call time: an existing file gets "set these keys in", a missing one "write ...
    // (it does not exist yet)".
    const QString where = QFileInfo::exists(settings.userFile())
                              ? QStringLiteral("set these keys in %1").arg(file)
                              : QStringLiteral("write %1 (it does not exist yet)").arg(file);
    // The example is JSON with Server Mode 1 and an address and port; only %1 is filled, with the
    // where text.
    return QStringLiteral(
               "To name the server yourself, %1, for example:\n"
               "    {\"Server Mode\": 1, \"Server Address\": \"pdp.example.com\", \"Server Port\": "
               "443}\n")
        .arg(where);
}

} // namespace sentrel
