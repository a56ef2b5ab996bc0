// Feeds arbitrary bytes to the tunnel helper's reader of desktop policies, the
// text sentrel-tunnel hands it. A policy that is taken must write back to a text
// that reads as the same policy, and the nftables script built from it must hold
// only printable ASCII, with every line's quotes closed: nothing in a policy
// may break out of a rule's text into the script.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tunnel/helper/DesktopPolicyRuleset.h"
#include "tunnel/policy/DesktopPolicy.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// Each line: printable, quotes closed, and a ';' (which ends a statement) only
// in the base chains' own lines.
void checkScript(const std::string &script) {
    size_t start = 0;
    while (start < script.size()) {
        const size_t end = script.find('\n', start);
        check(end != std::string::npos);
        const std::string_view line(script.data() + start, end - start);
        size_t quotes = 0;
        for (char c : line) {
            check(c == '\t' || (c >= 0x20 && c < 0x7f));
            check(c != '\\' && c != '$');
            if (c == '"') ++quotes;
        }
        check(quotes % 2 == 0);
        check(line.find(';') == std::string_view::npos || line.rfind("\t\ttype filter hook ", 0) == 0);
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 18) return 0;
    using namespace sentrel::tunnel;
    DesktopPolicy policy;
    std::string error;
    if (!parsePolicy(std::string_view(reinterpret_cast<const char *>(data), size), &policy, &error)) return 0;
    DesktopPolicy again;
    check(parsePolicy(writePolicy(policy), &again, &error));
    check(again == policy || (policy.id.empty() && again.id == "-"));
    RulesetContext context;
    context.device = "sentrel0";
    context.gateway = 0xC0000201;
    context.udpPort = 4500;
    std::string script;
    check(buildRuleset(policy, context, &script, &error));
    checkScript(script);
    return 0;
}
