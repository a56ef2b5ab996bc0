/*
 * Turns drop reasons and verdicts into counter reasons and text, and sums and words the counters
 * for a report.
 */
#include "tunnel/esp/DatapathCounters.h"

namespace sentrel::esp {

const char *dropName(Drop reason) {
    switch (reason) {
    case Drop::Runt:
        return "runt";
    case Drop::NotEsp:
        return "not ESP";
    case Drop::Stranger:
        return "not from the peer";
    case Drop::UnknownSpi:
        return "unknown SPI";
    case Drop::Replay:
        return "replay";
    case Drop::BadIcv:
        return "bad ICV";
    case Drop::BadLength:
        return "bad length";
    case Drop::BadPadding:
        return "bad padding";
    case Drop::NotIpv4:
        return "not IPv4";
    case Drop::Malformed:
        return "malformed inner packet";
    case Drop::BadSource:
        return "bad inner source";
    case Drop::Oversize:
        return "oversize";
    case Drop::Unroutable:
        return "no client for the destination";
    case Drop::NoKeys:
        return "no keys to send with";
    case Drop::SendFailed:
        return "send failed";
    case Drop::WriteFailed:
        return "TUN write failed";
    // Count only sizes the array; it and any value outside the enum fall through to "?".
    case Drop::Count:
        break;
    }
    return "?";
}

Drop dropOf(Verdict verdict) {
    switch (verdict) {
    case Verdict::Runt:
        return Drop::Runt;
    case Verdict::BadLength:
        return Drop::BadLength;
    case Verdict::Replay:
        return Drop::Replay;
    case Verdict::BadIcv:
        return Drop::BadIcv;
    case Verdict::BadPadding:
        return Drop::BadPadding;
    // receiveDatagram deals with Ok and Dummy itself before it calls this, so from there the
    // default takes only NotIpv4.
    default:
        return Drop::NotIpv4;
    }
}

Drop dropOf(InnerCheck check) {
    // Every check other than BadSource, Ok included, maps to Malformed.
    return check == InnerCheck::BadSource ? Drop::BadSource : Drop::Malformed;
}

uint64_t DatapathCounters::droppedTotal() const {
    uint64_t total = 0;
    for (uint64_t n : drops)
        total += n;
    return total;
}

std::string DatapathCounters::describe() const {
    // Example: 10 packets of 840 bytes out, none in, one replay and one bad ICV give "...
    // keepalives 0 sent 0 received, dropped 2 (1 replay, 1 bad ICV)".
    std::string text = "sent " + std::to_string(packetsOut) + " packets (" + std::to_string(bytesOut) +
                       " bytes), received " + std::to_string(packetsIn) + " packets (" +
                       std::to_string(bytesIn) + " bytes), keepalives " + std::to_string(keepalivesOut) +
                       " sent " + std::to_string(keepalivesIn) + " received, dropped " +
                       std::to_string(droppedTotal());
    std::string reasons;
    // Reasons are listed in enum order with zero counts skipped, and the parenthesis is left off
    // when nothing was dropped.
    for (unsigned i = 0; i < unsigned(Drop::Count); ++i) {
        if (drops[i] == 0) continue;
        reasons += (reasons.empty() ? "" : ", ") + std::to_string(drops[i]) + " " + dropName(Drop(i));
    }
    if (!reasons.empty()) text += " (" + reasons + ")";
    return text;
}

} // namespace sentrel::esp
