// The fingerprint database a fresh installation starts with: an administrator
// may ship one with the server fingerprints approved in advance. Either front
// end copies it into the application-support directory at launch, before the
// engine reads the database, when the user has none.
#pragma once

#include <QString>

namespace sentrel {

class TemplateDatabase {
public:
    // share/sentrel/Database.plist beside the installed program, else in the
    // XDG data directories ($XDG_DATA_DIRS, /usr/local/share, /usr/share); an
    // empty string when there is none.
    static QString locate();
    // Copies source to target, private to the user, never replacing an existing
    // target. On failure returns false with the reason in *problem.
    static bool copy(const QString &source, const QString &target, QString *problem);
    // The launch's step: the template (source, or locate() when it is null)
    // copied into the application-support directory unless a database is
    // there already. What fails is logged; the launch goes on.
    static void installIfMissing(const QString &source = QString());
};

} // namespace sentrel
