// A reply body under construction: a small tree of set-format groups that the
// simulator fills, lets fault rules edit by path, and renders as text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sentrel::pdpsim {

class ReplyTree {
public:
    struct Node {
        std::string attr; // with its leading ":"; empty for the root
        std::string value;
        std::vector<std::unique_ptr<Node>> children;
    };

    explicit ReplyTree(std::string rootName);

    Node &root() { return root_; }

    // Paths are attribute names without colons joined by "/", e.g.
    // "ResponseData/UpgradeParamSet/DOWNLOAD_URL".
    // Sets the value at path, creating the groups on the way when missing.
    void set(std::string_view path, std::string value);
    void set(std::string_view path, long long value) { set(path, std::to_string(value)); }
    // Creates (or finds) the group at path and returns it.
    Node &group(std::string_view path);
    // Appends an unnamed list entry ":" to the group at path.
    Node &append(std::string_view path, std::string value = {});
    // Removes the first node at path; returns whether there was one.
    bool remove(std::string_view path);
    // The node at path, or none.
    const Node *find(std::string_view path) const;

    // Renders the tree with one tab per level; values that are not plain words
    // are quoted (a double quote inside becomes a single quote, as the format
    // has no escape).
    std::string render() const;

private:
    Node root_;
};

} // namespace sentrel::pdpsim
