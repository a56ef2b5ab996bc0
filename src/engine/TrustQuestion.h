// A certificate question the engine waits for the user to answer: what the
// server presents, and for a changed certificate the approval it would replace.
#pragma once

#include <QString>
#include <QStringList>

namespace sentrel {

struct TrustQuestion {
    QString host{}; // the server that presents the certificate
    QString fingerprint{};
    QString cn{};
    bool changed = false;
    // For a changed certificate: the approved name whose certificate an
    // approval replaces (the presented name itself when it was approved with
    // another fingerprint), its fingerprint, and the hosts approved under it.
    QString replacedCn{};
    QString replacedFingerprint{};
    QStringList replacedHosts{};
};

// For a changed certificate, one sentence for the user: the server that
// presents it and the approved certificate an approval would replace, every
// name in it made printable. Empty for a question about a new certificate.
QString replacedApprovalText(const TrustQuestion &question);

} // namespace sentrel
