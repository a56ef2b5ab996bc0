// dnsmasq as the DNS server of a test: on port 53 of one loopback address of
// the test's own network namespace, answering only from its command line (no
// upstream servers, no hosts file), with every query it receives in its log.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

class DnsmasqProcess {
public:
    // records: dnsmasq options such as "--srv-host=NAME,TARGET,PORT,PRIO,WEIGHT",
    // "--address=/NAME/IP" or "--local=/DOMAIN/" (NXDOMAIN for unknown names in
    // DOMAIN). Names outside every --local domain are refused.
    explicit DnsmasqProcess(const std::vector<std::string> &records,
                            const std::string &address = "127.0.0.1");
    ~DnsmasqProcess();
    DnsmasqProcess(const DnsmasqProcess &) = delete;
    DnsmasqProcess &operator=(const DnsmasqProcess &) = delete;

    bool started() const { return started_; }
    const std::string &error() const { return error_; }

    // How many queries of the type ("SRV", "A", ...) for name it has received.
    int queries(const std::string &type, const std::string &name) const;
    std::string log() const;

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    bool started_ = false;
    std::string error_;
};

} // namespace testsupport
