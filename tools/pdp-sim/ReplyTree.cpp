/*
 * Builds and edits a tree of named and unnamed groups addressed by slash-separated paths, then
 * renders it as nested parenthesised text. Every path operation goes through splitPath and child:
 * group creates missing nodes on the way, while find and remove only walk nodes that already
 * exist. Attribute names are stored with their leading colon, and a node whose attr is just ":" is
 * an unnamed list entry.
 */
#include "pdp-sim/ReplyTree.h"

#include <algorithm>

namespace sentrel::pdpsim {
namespace {

// Empty parts are dropped, so "a//b/" and "/a/b" both yield {"a","b"}, and an empty path yields no
// parts, which makes group and find return the root.
std::vector<std::string_view> splitPath(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto part = path.substr(0, slash);
        if (!part.empty()) parts.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// At most six digits, which keeps the std::stoul in child far from overflow.
bool isIndex(std::string_view part) {
    return !part.empty() && part.size() <= 6 &&
           std::all_of(part.begin(), part.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// A path part is an attribute name, or a number N for the Nth unnamed list entry.
ReplyTree::Node *child(ReplyTree::Node &parent, std::string_view name) {
    size_t wanted = 0;
    if (isIndex(name)) wanted = static_cast<size_t>(std::stoul(std::string(name)));
    for (auto &c : parent.children) {
        std::string_view attr = std::string_view(c->attr).substr(1);
        // A number N counts down over unnamed entries only, so "2" returns the second child whose
        // attr is just ":"; a part of "0" leaves wanted at 0 and is then matched as an ordinary
        // name.
        if (wanted > 0 && attr.empty() && --wanted == 0) return c.get();
        if (wanted == 0 && attr == name) return c.get();
    }
    return nullptr;
}

bool isPlainWord(const std::string &value) {
    if (value.empty()) return false;
    return std::all_of(value.begin(), value.end(), [](unsigned char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '!' || ch == '-' || ch == '.' || ch == '_' || ch == '@';
    });
}

// For a root named Request with one child ":type" set to "auth", the output is "(Request\n\t:type
// (auth)\n)\n"; the closing parenthesis gets its own indented line only when there are children.
void renderNode(const ReplyTree::Node &node, int depth, std::string &out) {
    out.append(static_cast<size_t>(depth), '\t');
    if (!node.attr.empty()) out += node.attr + " ";
    out += '(';
    if (isPlainWord(node.value)) {
        out += node.value;
    } else if (!node.value.empty()) {
        std::string quoted = node.value;
        std::replace(quoted.begin(), quoted.end(), '"', '\'');
        out += '"' + quoted + '"';
    }
    if (!node.children.empty()) {
        out += '\n';
        for (const auto &c : node.children)
            renderNode(*c, depth + 1, out);
        out.append(static_cast<size_t>(depth), '\t');
    }
    out += ")\n";
}

} // namespace

ReplyTree::ReplyTree(std::string rootName) {
    root_.value = std::move(rootName);
}

ReplyTree::Node &ReplyTree::group(std::string_view path) {
    Node *node = &root_;
    for (auto part : splitPath(path)) {
        Node *next = child(*node, part);
        if (!next) {
            node->children.push_back(std::make_unique<Node>());
            next = node->children.back().get();
            // A numeric part that matches no entry creates one new unnamed entry, whatever the
            // number was.
            next->attr = isIndex(part) ? std::string(":") : ":" + std::string(part);
        }
        node = next;
    }
    return *node;
}

void ReplyTree::set(std::string_view path, std::string value) {
    group(path).value = std::move(value);
}

ReplyTree::Node &ReplyTree::append(std::string_view path, std::string value) {
    Node &parent = group(path);
    parent.children.push_back(std::make_unique<Node>());
    Node &entry = *parent.children.back();
    entry.attr = ":";
    entry.value = std::move(value);
    return entry;
}

bool ReplyTree::remove(std::string_view path) {
    auto parts = splitPath(path);
    if (parts.empty()) return false;
    Node *parent = &root_;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        parent = child(*parent, parts[i]);
        if (!parent) return false;
    }
    auto &kids = parent->children;
    // When no such child exists, target is null, no element matches it, and find_if returns end,
    // so the call returns false.
    Node *target = child(*parent, parts.back());
    auto it = std::find_if(kids.begin(), kids.end(), [&](const auto &c) { return c.get() == target; });
    if (it == kids.end()) return false;
    kids.erase(it);
    return true;
}

const ReplyTree::Node *ReplyTree::find(std::string_view path) const {
    const Node *node = &root_;
    for (auto part : splitPath(path)) {
        // child only walks and returns a pointer, so casting away const here leaves the tree
        // unchanged.
        node = child(const_cast<Node &>(*node), part);
        if (!node) return nullptr;
    }
    return node;
}

std::string ReplyTree::render() const {
    std::string out;
    renderNode(root_, 0, out);
    return out;
}

} // namespace sentrel::pdpsim
