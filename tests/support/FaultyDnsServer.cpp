/*
 * Binds a UDP socket to port 53 of the given address and serves it from a background thread, which
 * polls in 50 ms steps so that the destructor's stop_ flag ends it soon. Each datagram at least a
 * DNS header long counts as a query. answerTo builds the reply for the chosen Answer from the
 * query's bytes: replyHead turns the query into a response header plus its question, and
 * appendSrvHeader adds a record's fixed fields. The reply goes back to the sender, after about a
 * second for Late, or not at all when it is empty.
 */
#include "FaultyDnsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace testsupport {

namespace {

constexpr size_t kHeaderSize = 12;

void put16(std::vector<unsigned char> &out, unsigned value) {
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value & 0xff));
}

// The query as a reply: the response bit set, its question kept, its other
// sections cleared; answers are appended after it.
std::vector<unsigned char> replyHead(const unsigned char *query, size_t length, unsigned answers) {
    std::vector<unsigned char> out(query, query + length);
    out[2] = 0x81; // response, recursion desired
    out[3] = 0x80; // recursion available, no error
    out[6] = 0;
    // Only the low byte of the answer count is written, so counts must stay below 256.
    out[7] = static_cast<unsigned char>(answers);
    // Bytes 4 and 5, the question count, are kept, and the authority and additional counts are
    // zeroed.
    for (size_t i = 8; i < kHeaderSize; ++i)
        out[i] = 0;
    // Cut off whatever follows the question (an EDNS record, say).
    size_t at = kHeaderSize;
    // Each label is a length byte followed by that many bytes, and the root label's zero byte ends
    // the name.
    while (at < out.size() && out[at] != 0)
        at += out[at] + 1;
    // Keeps the name's zero byte plus the 4 bytes of type and class: for a name "\3abc\0" at
    // offset 12, at stops at 16 and the reply is cut to 21 bytes.
    out.resize(std::min(out.size(), at + 1 + 4));
    return out;
}

// Writes one SRV record up to its data length; the caller must then append exactly dataLength
// bytes of data for a well-formed record.
void appendSrvHeader(std::vector<unsigned char> &out, unsigned dataLength) {
    put16(out, 0xc00c); // the question's name
    put16(out, 33);     // SRV
    put16(out, 1);      // IN
    // With the next field this makes the 32-bit TTL 60 seconds.
    put16(out, 0);
    put16(out, 60); // TTL
    put16(out, dataLength);
}

std::vector<unsigned char> answerTo(FaultyDnsServer::Answer answer, const unsigned char *query,
                                    size_t length) {
    using Answer = FaultyDnsServer::Answer;
    std::vector<unsigned char> out;
    switch (answer) {
    case Answer::None:
        break;
    case Answer::AnotherId:
    case Answer::Late: {
        out = replyHead(query, length, 1);
        // The id is raised by one only for AnotherId and wrapped to 16 bits, so 0xffff becomes 0.
        const unsigned id =
            ((unsigned(out[0]) << 8 | out[1]) + (answer == Answer::AnotherId ? 1 : 0)) & 0xffff;
        out[0] = static_cast<unsigned char>(id >> 8);
        out[1] = static_cast<unsigned char>(id & 0xff);
        const unsigned char target[] = {4, 'e', 'v', 'i', 'l', 4, 't', 'e', 's', 't', 0};
        // SRV data is priority, weight and port, 6 bytes, then the 11-byte target name: 17 bytes.
        appendSrvHeader(out, 6 + sizeof target);
        put16(out, 0);
        put16(out, 0);
        put16(out, 1);
        out.insert(out.end(), target, target + sizeof target);
        break;
    }
    case Answer::Junk:
        // The first two bytes are the query's id, so only what follows the id is wrong.
        out = {query[0], query[1], 0xde, 0xad, 0xbe, 0xef, 0xff, 0xff,
               0x00,     0x01,     0x42, 0x42, 0x42, 0x42, 0x42};
        break;
    case Answer::TruncatedSrv:
        out = replyHead(query, length, 1);
        // Declares 200 bytes of data, but only 5 follow: priority, weight and one byte of the
        // port.
        appendSrvHeader(out, 200);
        put16(out, 0);
        put16(out, 0);
        out.push_back(1);
        break;
    }
    return out;
}

} // namespace

FaultyDnsServer::FaultyDnsServer(Answer answer, const std::string &address) : answer_(answer) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(53);
    if (fd_ < 0 || inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        error_ = "cannot bind " + address + ":53: " + std::strerror(errno);
        return;
    }
    // The thread starts only after a successful bind; otherwise the destructor finds it not
    // joinable.
    thread_ = std::thread([this] { serve(); });
}

FaultyDnsServer::~FaultyDnsServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
}

void FaultyDnsServer::serve() {
    while (!stop_) {
        pollfd waiting{fd_, POLLIN, 0};
        // The 50 ms timeout bounds how long the destructor waits for the loop to see stop_.
        if (poll(&waiting, 1, 50) <= 0) continue;
        unsigned char query[512];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got =
            recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
        // Shorter datagrams are neither counted nor answered; replyHead writes up to byte 11 of
        // the copy.
        if (got < static_cast<ssize_t>(kHeaderSize)) continue;
        ++queries_;
        const std::vector<unsigned char> reply = answerTo(answer_, query, static_cast<size_t>(got));
        // Late waits up to 1000 ms in 50 ms steps, leaving early when stop_ is set.
        for (int waited = 0; answer_ == Answer::Late && waited < 1000 && !stop_; waited += 50)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!reply.empty())
            sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), fromLength);
    }
}

} // namespace testsupport
