/*
 * Builds the one-sentence warning shown when a presented certificate would replace an earlier
 * approval, passing every name through printable before it enters the translated text.
 */
#include "engine/TrustQuestion.h"

#include <QCoreApplication>

#include "engine/DisplayText.h"

namespace sentrel {

QString replacedApprovalText(const TrustQuestion &question) {
    if (!question.changed) return QString();
    QStringList hosts;
    for (const QString &host : question.replacedHosts)
        hosts.append(printable(host));
    // With replacedHosts "a" and "b" this becomes " (approved at a, b)"; with no hosts the
    // sentence ends right after the replaced name.
    const QString at =
        hosts.isEmpty()
            ? QString()
            : QCoreApplication::translate("TrustQuestion", " (approved at %1)").arg(hosts.join(", "));
    return QCoreApplication::translate("TrustQuestion",
                                       "The server %1 presents a certificate named %2 that would replace the "
                                       "certificate you approved for %3%4.")
        .arg(printable(question.host), printable(question.cn), printable(question.replacedCn), at);
}

} // namespace sentrel
