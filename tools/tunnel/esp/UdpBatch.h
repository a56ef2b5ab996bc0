// Packet buffers and message headers for one ESP-in-UDP socket, allocated once:
// datagrams are received with one recvmmsg per batch, sealed in place in the
// send buffers and sent with one sendmmsg.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "tunnel/esp/Association.h"
#include "tunnel/esp/DatapathCounters.h"

namespace sentrel::esp {

class UdpBatch {
public:
    static constexpr int kBatch = 32;
    static constexpr size_t kSlot = 2048;
    // The largest inner packet a send buffer holds with room to seal it.
    static constexpr size_t kMaxInner = kSlot - kHeadroom - kTailroom;

    UdpBatch();
    UdpBatch(const UdpBatch &) = delete;
    UdpBatch &operator=(const UdpBatch &) = delete;

    // Up to kBatch datagrams without waiting; how many.
    int receive(int fd);
    uint8_t *received(int i) { return rx_[i]; }
    size_t receivedLength(int i) const { return rxMsgs_[i].msg_len; }
    const sockaddr_in &sender(int i) const { return rxFrom_[i]; }
    // Cut short because it was larger than a buffer.
    bool truncated(int i) const { return (rxMsgs_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }

    bool full() const { return txCount_ == kBatch; }
    // The buffer of the next datagram to send; the inner packet goes at + kHeadroom.
    uint8_t *sendBuffer() { return tx_[txCount_]; }
    // Queues the sealed packet (within sendBuffer()) of an inner packet of innerLen bytes.
    void queue(const uint8_t *packet, size_t len, const sockaddr_in &to, size_t innerLen);
    // Sends what is queued; counts packets and bytes sent and failures. How many went.
    int flush(int fd, DatapathCounters &counters);

private:
    uint8_t rx_[kBatch][kSlot];
    mmsghdr rxMsgs_[kBatch];
    iovec rxIov_[kBatch];
    sockaddr_in rxFrom_[kBatch];
    uint8_t tx_[kBatch][kSlot];
    mmsghdr txMsgs_[kBatch];
    iovec txIov_[kBatch];
    sockaddr_in txTo_[kBatch];
    size_t txInner_[kBatch];
    int txCount_ = 0;
};

} // namespace sentrel::esp
