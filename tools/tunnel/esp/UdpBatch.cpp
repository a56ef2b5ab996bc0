/*
 * Reuses fixed arrays of buffers and message headers: the constructor wires each header to its own
 * iovec and address once, receive refreshes what recvmmsg overwrites, and queue fills send slots
 * that flush hands to sendmmsg and then empties.
 */
#include "tunnel/esp/UdpBatch.h"

#include <cerrno>

namespace sentrel::esp {

UdpBatch::UdpBatch() {
    for (int i = 0; i < kBatch; ++i) {
        rxMsgs_[i] = {};
        rxMsgs_[i].msg_hdr.msg_iov = &rxIov_[i];
        rxMsgs_[i].msg_hdr.msg_iovlen = 1;
        txMsgs_[i] = {};
        txMsgs_[i].msg_hdr.msg_name = &txTo_[i];
        txMsgs_[i].msg_hdr.msg_namelen = sizeof txTo_[i];
        txMsgs_[i].msg_hdr.msg_iov = &txIov_[i];
        txMsgs_[i].msg_hdr.msg_iovlen = 1;
    }
}

int UdpBatch::receive(int fd) {
    for (int i = 0; i < kBatch; ++i) {
        // Reset on every call because recvmmsg writes each address length and the flags back into
        // the headers.
        rxIov_[i] = {rx_[i], kSlot};
        rxMsgs_[i].msg_hdr.msg_name = &rxFrom_[i];
        rxMsgs_[i].msg_hdr.msg_namelen = sizeof rxFrom_[i];
        rxMsgs_[i].msg_hdr.msg_flags = 0;
    }
    const int n = recvmmsg(fd, rxMsgs_, kBatch, MSG_DONTWAIT, nullptr);
    // An error, nothing waiting included, reads as zero datagrams.
    return n < 0 ? 0 : n;
}

void UdpBatch::queue(const uint8_t *packet, size_t len, const sockaddr_in &to, size_t innerLen) {
    txIov_[txCount_] = {const_cast<uint8_t *>(packet), len};
    txTo_[txCount_] = to;
    txInner_[txCount_] = innerLen;
    ++txCount_;
}

int UdpBatch::flush(int fd, DatapathCounters &counters) {
    int done = 0, total = 0;
    while (done < txCount_) {
        const int sent = sendmmsg(fd, txMsgs_ + done, unsigned(txCount_ - done), 0);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            // The first message failed: count it and go on with the rest.
            counters.drop(Drop::SendFailed);
            ++done;
            continue;
        }
        // Counters take the inner length recorded by queue, not the size of the sealed datagram.
        for (int i = done; i < done + sent; ++i) {
            ++counters.packetsOut;
            counters.bytesOut += txInner_[i];
        }
        done += sent;
        total += sent;
    }
    // Failed and sent slots alike are used up, so the next sendBuffer is the first slot again.
    txCount_ = 0;
    return total;
}

} // namespace sentrel::esp
