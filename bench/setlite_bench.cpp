// The set-format reader and printer on a generated 1 MiB policy text (the shapes of
// the tunnel client's settings: nested groups, long lists of network objects and
// services), against RapidJSON's in-situ parser and its writer on the same tree
// written as JSON. Reported per byte (MB/s) and per tree, since the two texts of
// one tree differ in size.
//
//   sentrel-bench-setlite [--size=BYTES] [benchmark flags]
#include "ccc/ccc.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Generation stops at the first multiple of 16 rules whose set text reaches at least this many
// bytes; set by --size=.
size_t g_targetSize = 1 << 20;

// A tree as the generator builds it, written out in both formats.
struct Node {
    // Text written right after "(": for a leaf this is its value, and it may be empty for a
    // grouping node.
    std::string name;
    std::vector<std::pair<std::string, Node>> children; // attribute without colon; "" for list entries
};

Node leaf(std::string name) {
    return Node{std::move(name), {}};
}

// i % 4 picks the shape, and i also fixes the address prefix. Example: i = 205 gives case 1,
// prefix "15.1." (10 + 205 % 200 = 15, 205 / 200 % 250 = 1), so the node is net-205 with ipaddr
// 15.1.0.0.
Node networkObject(int i) {
    const std::string net = std::to_string(10 + i % 200) + "." + std::to_string(i / 200 % 250) + ".";
    switch (i % 4) {
    case 0:
        return Node{
            "host-" + std::to_string(i),
            {{"type", leaf("host")}, {"ipaddr", leaf(net + "1.7")}, {"comments", leaf("workstation")}}};
    case 1:
        return Node{
            "net-" + std::to_string(i),
            {{"type", leaf("network")}, {"ipaddr", leaf(net + "0.0")}, {"netmask", leaf("255.255.0.0")}}};
    case 2:
        return Node{"range-" + std::to_string(i),
                    {{"type", leaf("machines_range")},
                     {"ipaddr_first", leaf(net + "1.1")},
                     {"ipaddr_last", leaf(net + "1.254")}}};
    default: {
        Node group{"group-" + std::to_string(i), {{"type", leaf("group")}}};
        for (int j = 0; j < 6; ++j)
            group.children.push_back(
                {"", Node{"member-" + std::to_string(j),
                          {{"type", leaf("host")}, {"ipaddr", leaf(net + std::to_string(j) + ".9")}}}});
        return group;
    }
    }
}

// i % 3 picks ICMP, tcp or udp. Example: i = 4 gives 4 % 3 = 1, so the service is "tcp-1004" with
// port "1004".
Node service(int i) {
    if (i % 3 == 0)
        return Node{"icmp-" + std::to_string(i),
                    {{"type", leaf("ICMP")}, {"icmp_type", leaf("8")}, {"icmp_code", leaf("0")}}};
    return Node{(i % 3 == 1 ? "tcp-" : "udp-") + std::to_string(1000 + i),
                {{"type", leaf(i % 3 == 1 ? "tcp" : "udp")}, {"port", leaf(std::to_string(1000 + i))}}};
}

// src, dst and svc are nameless nodes whose children are all list entries. The comment value
// carries literal quotes, so the JSON writer has to escape them.
Node rule(int i) {
    Node src{"", {}}, dst{"", {}}, svc{"", {}};
    for (int j = 0; j < 4; ++j)
        src.children.push_back({"", networkObject(i * 7 + j)});
    for (int j = 0; j < 3; ++j)
        dst.children.push_back({"", networkObject(i * 5 + j + 2)});
    for (int j = 0; j < 3; ++j)
        svc.children.push_back({"", service(i + j)});
    return Node{"rule-" + std::to_string(i),
                {{"src", src},
                 {"dst", dst},
                 {"svc", svc},
                 {"act", leaf(i % 2 ? "Accept" : "Block")},
                 {"trk", leaf("Log")},
                 {"comments", leaf("\"generated rule number " + std::to_string(i) + "\"")}}};
}

// Each child goes on its own line, indented 2·(depth+1) spaces, as ":attr " followed by the child;
// list entries get ": ". Example at depth 1: ":type (host)". The closing paren is indented depth·2
// spaces.
void writeSet(const Node &node, int depth, std::string &out) {
    out += '(';
    out += node.name;
    if (!node.children.empty()) {
        out += '\n';
        for (const auto &[attr, child] : node.children) {
            out.append(static_cast<size_t>(depth + 1) * 2, ' ');
            out += ':';
            out += attr;
            out += ' ';
            writeSet(child, depth + 1, out);
        }
        out.append(static_cast<size_t>(depth) * 2, ' ');
    }
    out += ")\n";
}

// Escapes only the quote and the backslash, which covers every character the generator produces.
void writeJsonString(const std::string &text, std::string &out) {
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

// A node without children is its name as a string; one with children an object
// with its name, its named attributes as keys and its list entries in "_list".
void writeJson(const Node &node, std::string &out) {
    if (node.children.empty()) {
        writeJsonString(node.name, out);
        return;
    }
    out += '{';
    bool first = true;
    auto key = [&](const std::string &name) {
        if (!first) out += ',';
        first = false;
        writeJsonString(name, out);
        out += ':';
    };
    // Nameless nodes such as src, dst, svc and ResponseHeader get no "name" key.
    if (!node.name.empty()) {
        key("name");
        writeJsonString(node.name, out);
    }
    // All list entries are gathered into one "_list" array after the named keys, in their original
    // order.
    bool hasList = false;
    for (const auto &[attr, child] : node.children) {
        if (attr.empty()) {
            hasList = true;
            continue;
        }
        key(attr);
        writeJson(child, out);
    }
    if (hasList) {
        key("_list");
        out += '[';
        bool firstEntry = true;
        for (const auto &[attr, child] : node.children) {
            if (!attr.empty()) continue;
            if (!firstEntry) out += ',';
            firstEntry = false;
            writeJson(child, out);
        }
        out += ']';
    }
    out += '}';
}

struct Texts {
    std::string set;
    std::string json;
    size_t nodes = 0;
};

// Counts every Node, leaves included; the result is reported as the "nodes" counter.
size_t countNodes(const Node &node) {
    size_t count = 1;
    for (const auto &entry : node.children)
        count += countNodes(entry.second);
    return count;
}

// Built once, on the first call, as a function-local static; main calls it before any benchmark,
// so generation stays outside the timings.
const Texts &texts() {
    static Texts made = [] {
        Node rules{"", {}};
        Node policy{"policy",
                    {{"policy_id", leaf("{6F2A4B1C-0D3E-4F5A-9B8C-7D6E5F4A3B2C}")}, {"rules", rules}}};
        Texts t;
        // Rules are added one at a time, but the whole set text is rewritten only after every
        // sixteenth, so it can overshoot the target by up to 15 rules. The JSON is written once,
        // from the final tree.
        for (int i = 0;; ++i) {
            // children[1] is the "rules" node; the root below holds its own copy of policy.
            policy.children[1].second.children.push_back({"", rule(i)});
            if (i % 16 != 15) continue;
            Node root{"CCCserverResponse",
                      {{"ResponseHeader", Node{"", {{"id", leaf("7")}, {"return_code", leaf("600")}}}},
                       {"ResponseData", policy}}};
            t.set.clear();
            writeSet(root, 0, t.set);
            if (t.set.size() >= g_targetSize) {
                writeJson(root, t.json);
                t.nodes = countNodes(root);
                break;
            }
        }
        return t;
    }();
    return made;
}

// bytes is the size of one tree's text, and trees/s is iterations divided by elapsed time.
void report(benchmark::State &state, size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["trees/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["nodes"] = static_cast<double>(texts().nodes);
}

// position and remaining start at 0 and the full length in every round.
void BM_SetliteRead(benchmark::State &state) {
    const std::string &text = texts().set;
    for (auto _ : state) {
        uint32_t position = 0;
        int32_t remaining = static_cast<int32_t>(text.size());
        setlite_child *tree = setlite_read(text.data(), &position, &remaining);
        if (!tree) {
            state.SkipWithError("the generated text did not parse");
            return;
        }
        setlite_free(tree);
    }
    report(state, text.size());
}

void BM_RapidJsonInsitu(benchmark::State &state) {
    const std::string &json = texts().json;
    // One extra byte for the terminating NUL that ParseInsitu needs.
    std::vector<char> buffer(json.size() + 1);
    for (auto _ : state) {
        // In-situ parsing writes into its input: every round parses a fresh copy.
        memcpy(buffer.data(), json.c_str(), json.size() + 1);
        rapidjson::Document document;
        document.ParseInsitu(buffer.data());
        if (document.HasParseError()) {
            state.SkipWithError("the generated JSON did not parse");
            return;
        }
        benchmark::DoNotOptimize(document);
    }
    report(state, json.size());
}

// The tree is read once, outside the timing; the output buffer is twice the input size, and report
// uses the size returned by the last print.
void BM_SetlitePrint(benchmark::State &state) {
    const std::string &text = texts().set;
    uint32_t position = 0;
    int32_t remaining = static_cast<int32_t>(text.size());
    setlite_child *tree = setlite_read(text.data(), &position, &remaining);
    std::vector<char> out(text.size() * 2);
    size_t printed = 0;
    for (auto _ : state) {
        printed = static_cast<size_t>(setlite_print(tree, out.data(), static_cast<int32_t>(out.size())));
        benchmark::DoNotOptimize(out.data());
    }
    setlite_free(tree);
    report(state, printed);
}

// The document is parsed once, outside the timing; a new StringBuffer each round puts its
// allocations into the timing.
void BM_RapidJsonWriter(benchmark::State &state) {
    std::vector<char> buffer(texts().json.begin(), texts().json.end());
    buffer.push_back('\0');
    rapidjson::Document document;
    document.ParseInsitu(buffer.data());
    size_t written = 0;
    for (auto _ : state) {
        rapidjson::StringBuffer out;
        rapidjson::Writer<rapidjson::StringBuffer> writer(out);
        document.Accept(writer);
        written = out.GetSize();
        benchmark::DoNotOptimize(out.GetString());
    }
    report(state, written);
}

// Trees per second of each benchmark's last run, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Passes the runs on to the console output, then records trees/s of each median aggregate by
    // function name, overwriting the value from any earlier batch.
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
            const auto found = run.counters.find("trees/s");
            if (found != run.counters.end()) medians[run.run_name.function_name] = found->second.value;
        }
    }
    std::map<std::string, double> medians;
};

} // namespace

// Five repetitions with only the aggregates reported; RatioReporter reads the median from them.
BENCHMARK(BM_SetliteRead)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonInsitu)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetlitePrint)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonWriter)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// --size= is consumed here, before benchmark::Initialize. The texts are built before any run so
// their sizes can be printed, and each ratio is printed only when both of its medians were
// recorded, which may not happen under a filter.
int main(int argc, char **argv) {
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        if (strncmp(argv[i], "--size=", 7) == 0)
            g_targetSize = std::stoul(argv[i] + 7);
        else
            rest.push_back(argv[i]);
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    const Texts &t = texts();
    printf("set text %zu bytes, JSON %zu bytes, %zu nodes\n", t.set.size(), t.json.size(), t.nodes);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto &m = reporter.medians;
    if (m.count("BM_SetliteRead") && m.count("BM_RapidJsonInsitu"))
        printf("\nset-format reader / RapidJSON in-situ, trees per second: %.2fx (target at least 1x)\n",
               m["BM_SetliteRead"] / m["BM_RapidJsonInsitu"]);
    if (m.count("BM_SetlitePrint") && m.count("BM_RapidJsonWriter"))
        printf("set-format printer / RapidJSON writer, trees per second: %.2fx\n",
               m["BM_SetlitePrint"] / m["BM_RapidJsonWriter"]);
    benchmark::Shutdown();
    return 0;
}
