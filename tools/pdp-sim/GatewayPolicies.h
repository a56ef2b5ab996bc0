// The policies the gateway side hands to tunnel clients, read from their files
// at every settings request so that a test (or a person) can change them while
// sessions run. Each policy's version id is derived from its content.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pdp-sim/ReplyTree.h"

namespace sentrel::pdpsim {

struct RangePolicy {
    std::string id;
    std::vector<std::pair<std::string, std::string>> ranges; // from, to as written
};

struct GroupPolicy {
    std::string id;
    std::vector<std::string> groups;
};

struct DesktopPolicy {
    std::string id;
    std::unique_ptr<ReplyTree::Node> entry; // the policy group, rules as its children
};

// Each returns false with a message when the file cannot be read or is malformed.
// Lines of the ranges and groups files: blank lines and '#' comments are skipped.
bool readRangePolicy(const std::string &path, RangePolicy *out, std::string *error);
// The groups of `user`: those of its own lines and of '*' lines, in file order.
bool readGroupPolicy(const std::string &path, const std::string &user, GroupPolicy *out, std::string *error);
bool readDesktopPolicy(const std::string &path, DesktopPolicy *out, std::string *error);

} // namespace sentrel::pdpsim
