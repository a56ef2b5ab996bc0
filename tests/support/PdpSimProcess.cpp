/*
 * Runs the simulator binary from the build tree on a loopback port with the given state directory,
 * a record file in its own temporary directory and any extra arguments, then waits up to 30
 * seconds for it to print its listening line. On success fingerprint_ and cn_ are read from the
 * same output and started_ is set; if the child exits or the time runs out, error_ holds the
 * output instead. Requests the simulator writes to the record file, one JSON object per line, are
 * read back by recordLines, requestTypes and waitForRequests, and recordField pulls single fields
 * out by regex.
 */
#include "PdpSimProcess.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace testsupport {

std::string PdpSimProcess::executable() {
    return std::string(SENTREL_BINARY_DIR) + "/tools/pdp-sim/sentrel-pdp-sim";
}

PdpSimProcess::PdpSimProcess(const std::string &stateDir, const std::vector<std::string> &extraArgs, int port)
    : scratch_(std::make_unique<TempDir>()) {
    outputFile_ = scratch_->file("sim.out");
    recordFile_ = scratch_->file("record.jsonl");
    // A port of 0 means any free loopback port.
    port_ = port != 0 ? port : freeLoopbackPort();
    std::vector<std::string> argv = {
        executable(),  "--listen", "127.0.0.1", "--port",   std::to_string(port_),
        "--state-dir", stateDir,   "--record",  recordFile_};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    process_ = std::make_unique<ChildProcess>(argv, outputFile_);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The port plus the newline must end the line, so port 80 does not match a line ending in
    // ":8080", and a line not yet fully written does not match.
    const std::regex listening("listening on [^ \n]*:" + std::to_string(port_) + "\n");
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = output();
        if (std::regex_search(text, listening)) {
            std::smatch m;
            // Fingerprint and cn are optional and stay empty when the output lacks them.
            if (std::regex_search(text, m, std::regex("fingerprint: ([^\n]*)\n"))) fingerprint_ = m[1];
            if (std::regex_search(text, m, std::regex("cn: ([^\n]*)\n"))) cn_ = m[1];
            started_ = true;
            return;
        }
        // Checked only after the output search, so a child that printed its listening line and
        // then exited still counts as started.
        if (!process_->running()) {
            error_ = "the simulator exited: " + text;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "the simulator did not start listening: " + output();
}

PdpSimProcess::~PdpSimProcess() {
    stop();
}

void PdpSimProcess::stop() {
    if (process_ && process_->running()) process_->stop();
}

std::string PdpSimProcess::output() const {
    return readFile(outputFile_);
}

std::vector<std::string> PdpSimProcess::recordLines() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(recordFile_));
    std::string line;
    // Blank lines, such as the one after a final newline, are skipped.
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<std::string> PdpSimProcess::requestTypes() const {
    std::vector<std::string> types;
    for (const std::string &line : recordLines())
        types.push_back(recordField(line, "type"));
    return types;
}

bool PdpSimProcess::waitForRequests(const std::string &type, size_t count,
                                    std::chrono::milliseconds deadline) const {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        // Rereads the whole record file every 20 ms until enough requests of the type are recorded
        // or the time is up.
        if (countOf(requestTypes(), type) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string recordField(const std::string &line, const std::string &name) {
    std::smatch m;
    // A quoted value may hold escaped characters, which come back as written, not decoded:
    // "type":"a\"b" gives a\"b.
    const std::regex quoted("\"" + name + "\":\"((?:[^\"\\\\]|\\\\.)*)\"");
    if (std::regex_search(line, m, quoted)) return m[1];
    // Unquoted values such as numbers, true, false or null, used when no quoted value is found.
    const std::regex bare("\"" + name + "\":([-0-9a-z.]+)");
    if (std::regex_search(line, m, bare)) return m[1];
    return {};
}

size_t countOf(const std::vector<std::string> &types, const std::string &type) {
    size_t n = 0;
    for (const std::string &t : types)
        n += t == type ? 1 : 0;
    return n;
}

} // namespace testsupport
