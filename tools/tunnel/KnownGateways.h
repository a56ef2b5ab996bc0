// The gateways the user approved: one line per gateway, "HOST:PORT", the
// fingerprint words and the certificate's common name, separated by tabs
// (control characters and '%' written as %XX). Lines it does not understand
// are kept as they are. The file is private (0600) and replaced atomically, so
// a crash or a full disk leaves the previous approvals intact; a symbolic link
// to it is written through and stays a link.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trust/TrustVerdict.h"

namespace tunnelcli {

using GatewayIdentity = sentrel::trust::Identity;

class KnownGateways {
public:
    explicit KnownGateways(std::string path) : path_(std::move(path)) {}

    // $XDG_CONFIG_HOME/Sentrel/known-gateways, or ~/.config/Sentrel/known-gateways.
    static std::string defaultPath();
    // The key of a gateway: its host name in lower case and its port.
    static std::string keyOf(const std::string &host, int port);

    const std::string &path() const { return path_; }

    // Reads the file; a missing file holds no gateway. False with *error when it
    // exists but cannot be read.
    bool load(std::string *error);
    std::optional<GatewayIdentity> find(const std::string &key) const;
    // The first gateway approved with this common name, and its key.
    std::optional<std::pair<std::string, GatewayIdentity>> findByCn(const std::string &cn) const;
    // Records (or replaces) one approval: reads the file again so that approvals
    // written meanwhile by another run are kept, then replaces it. Creates the
    // directory (0700) when missing.
    bool store(const std::string &key, const GatewayIdentity &identity, std::string *error);

private:
    struct Line {
        std::string key; // empty for comments and lines kept verbatim
        GatewayIdentity identity;
        std::string text;
    };
    bool readLines(std::vector<Line> *lines, std::string *error) const;
    bool writeAtomically(const std::string &contents, std::string *error) const;

    std::string path_;
    std::vector<Line> lines_;
};

} // namespace tunnelcli
