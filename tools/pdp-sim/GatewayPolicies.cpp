/*
 * Reads the gateway's three policy files: split-tunnel ranges, the groups of one user, and a
 * set-format desktop policy. Each result gets an id made from the leading hex digits of a SHA-256
 * digest. The range and desktop ids hash the whole file, and the group id hashes only the user's
 * group list, so an id changes when that input changes. Blank and '#' lines are skipped for the
 * line-based files; the desktop file is parsed by setlite and copied into a ReplyTree.
 */
#include "pdp-sim/GatewayPolicies.h"

#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "ccc/ccc.h"

namespace sentrel::pdpsim {
namespace {

// 16 hex characters, taken from the first 8 digest bytes.
constexpr size_t kIdLength = 16;

std::string versionOf(const std::string &content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string id;
    // Two hex digits per byte, stopping once kIdLength characters are written.
    for (unsigned int i = 0; i < length && id.size() < kIdLength; ++i) {
        id += digits[digest[i] >> 4];
        id += digits[digest[i] & 15];
    }
    return id;
}

bool readWhole(const std::string &path, std::string *content, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return *error = "cannot read " + path, false;
    std::ostringstream text;
    text << in.rdbuf();
    *content = text.str();
    return true;
}

std::string trimmed(const std::string &text) {
    // Trimming CR as well lets files with CRLF line ends parse like plain ones.
    auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The lines that are neither blank nor comments.
std::vector<std::string> contentLines(const std::string &content) {
    std::vector<std::string> lines;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        line = trimmed(line);
        // A line counts as a comment only when '#' is its first non-blank character.
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    }
    return lines;
}

// The setlite node's name becomes the value, and each child's attr becomes its attribute name.
// Recursion depth follows the nesting of the file.
void copyTree(const setlite_child *from, ReplyTree::Node &to) {
    to.value.assign(from->name, from->name_len);
    for (const setlite_child *c = from->child; c; c = c->next) {
        auto node = std::make_unique<ReplyTree::Node>();
        node->attr.assign(c->attr, c->attr_len);
        copyTree(c, *node);
        to.children.push_back(std::move(node));
    }
}

} // namespace

bool readRangePolicy(const std::string &path, RangePolicy *out, std::string *error) {
    std::string content;
    if (!readWhole(path, &content, error)) return false;
    out->ranges.clear();
    int number = 0;
    for (const auto &line : contentLines(content)) {
        ++number;
        std::istringstream fields(line);
        std::string from, to, extra;
        // Exactly two whitespace-separated fields are required. Their contents are stored as text
        // without further checks.
        if (!(fields >> from >> to) || (fields >> extra))
            return *error = path + ": expected 'FROM TO' in '" + line + "'", false;
        out->ranges.emplace_back(from, to);
    }
    // The id covers the raw file, so editing only a comment also changes it.
    out->id = versionOf(content);
    return true;
}

bool readGroupPolicy(const std::string &path, const std::string &user, GroupPolicy *out, std::string *error) {
    std::string content;
    if (!readWhole(path, &content, error)) return false;
    out->groups.clear();
    for (const auto &line : contentLines(content)) {
        auto colon = line.find(':');
        if (colon == std::string::npos)
            return *error = path + ": expected 'USER: GROUP, ...' in '" + line + "'", false;
        std::string who = trimmed(line.substr(0, colon));
        // Lines for other users are skipped, while '*' lines apply to everyone. Groups keep file
        // order, and duplicates are kept.
        if (who != "*" && who != user) continue;
        std::istringstream names(line.substr(colon + 1));
        std::string name;
        while (std::getline(names, name, ','))
            if (!trimmed(name).empty()) out->groups.push_back(trimmed(name));
    }
    std::string joined;
    for (const auto &g : out->groups)
        joined += g + '\n';
    // The id hashes only the selected user's groups, so edits to other users' lines leave this
    // user's id unchanged.
    out->id = versionOf(joined);
    return true;
}

bool readDesktopPolicy(const std::string &path, DesktopPolicy *out, std::string *error) {
    std::string content;
    if (!readWhole(path, &content, error)) return false;
    uint32_t position = 0;
    int32_t remaining = static_cast<int32_t>(content.size());
    setlite_child *root = setlite_read(content.data(), &position, &remaining);
    if (!root) return *error = path + ": not a set-format group", false;
    out->entry = std::make_unique<ReplyTree::Node>();
    // The root node gets ":" as its attribute name, with the parsed group copied beneath it.
    out->entry->attr = ":";
    copyTree(root, *out->entry);
    // The tree is freed right after copying, since copyTree stores its own strings and no setlite
    // pointers are kept.
    setlite_free(root);
    out->id = versionOf(content);
    return true;
}

} // namespace sentrel::pdpsim
