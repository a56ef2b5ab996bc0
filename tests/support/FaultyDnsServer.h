// A DNS server that fails: a UDP socket on port 53 of one loopback address that
// takes every query and, as told, never answers or answers with something a
// resolver must not take (another query's id, bytes that are no DNS message, an
// SRV record cut short). It counts the queries it receives, so that a test can
// see how often a client asks.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace testsupport {

class FaultyDnsServer {
public:
    enum class Answer {
        None,         // takes the query and stays silent
        AnotherId,    // a well-formed SRV answer naming evil.test, under an id off by one
        Junk,         // the query's id, then bytes that are no DNS message
        TruncatedSrv, // the query echoed with one SRV record whose data runs past the end
        Late,         // a well-formed SRV answer naming evil.test port 1, a second after the query
    };

    FaultyDnsServer(Answer answer, const std::string &address);
    ~FaultyDnsServer();
    FaultyDnsServer(const FaultyDnsServer &) = delete;
    FaultyDnsServer &operator=(const FaultyDnsServer &) = delete;

    // False (and error() says why) when the socket could not be bound.
    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    int queries() const { return queries_.load(); }

private:
    void serve();

    Answer answer_;
    int fd_ = -1;
    std::string error_;
    std::atomic<int> queries_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace testsupport
