// The machine's DNS resolver configuration (resolv.conf): the DNS domain the
// agent looks for its PDP in, and the name servers the SRV query goes to. Both
// come from the same file, so that a test or a container can point the agent at
// a configuration of its own.
#pragma once

#include <QString>
#include <QStringList>

namespace sentrel::platform {

class ResolverConfiguration {
public:
    // The file read: /etc/resolv.conf unless setPath chose another.
    static QString path();
    // Test seam; an empty path restores /etc/resolv.conf. Safe from any thread.
    static void setPath(const QString &path);

    // The search list (the last "search" line's entries) and the domain (the
    // last "domain" line) of the file at path(); empty when absent or when the
    // file cannot be read.
    static QStringList searchDomains();
    static QString domainName();

    // The machine's DNS domain: the first search domain, else the domain name,
    // else empty.
    static QString dnsDomain();
};

} // namespace sentrel::platform
