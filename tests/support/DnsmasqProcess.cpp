/*
 * Starts dnsmasq in the foreground as a child process with an empty configuration, the caller's
 * records appended to its command line, and every query it gets logged to a file in a private
 * temporary directory. The constructor sets started_ only once a TCP connect to port 53 of the
 * address succeeds; otherwise error_ holds the reason, with the child's output and the log.
 * queries() counts the query lines in that log, and the destructor stops the child.
 */
#include "DnsmasqProcess.h"

namespace testsupport {

DnsmasqProcess::DnsmasqProcess(const std::vector<std::string> &records, const std::string &address) {
    if (!haveProgram("dnsmasq")) {
        error_ = "dnsmasq is not installed (package dnsmasq-base)";
        return;
    }
    std::vector<std::string> argv = {"dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--bind-interfaces",
                                     "--listen-address=" + address,
                                     "--port=53",
                                     "--pid-file=",
                                     "--user=root",
                                     "--log-queries",
                                     "--log-facility=" + dir_.file("queries.log")};
    argv.insert(argv.end(), records.begin(), records.end());
    process_ = std::make_unique<ChildProcess>(argv, dir_.file("dnsmasq.out"));
    // dnsmasq answers over TCP as well, so a TCP connect shows it is serving.
    if (!waitForPort(address, 53)) {
        error_ = "dnsmasq did not start: " + process_->output() + log();
        return;
    }
    started_ = true;
}

DnsmasqProcess::~DnsmasqProcess() {
    // process_ stays null when dnsmasq was not found, because the constructor returned before
    // creating it.
    if (process_) process_->stop();
}

std::string DnsmasqProcess::log() const {
    return readFile(dir_.file("queries.log"));
}

int DnsmasqProcess::queries(const std::string &type, const std::string &name) const {
    // The needle starts with the query type and ends with " from", so the name must match whole:
    // counting "a.test" never counts a line for "b.a.test" or "a.test.example".
    const std::string needle = "query[" + type + "] " + name + " from";
    const std::string text = log();
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

} // namespace testsupport
