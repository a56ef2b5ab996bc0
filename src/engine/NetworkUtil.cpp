/*
 * Parses dotted IPv4 text into four integer parts and compares two such addresses under a mask,
 * one part at a time. convertString splits the text on dots and reads each part with
 * leadingInteger; compareIpv4Address XORs matching parts and tests only the bits the mask keeps.
 */
#include "engine/NetworkUtil.h"

#include <QStringList>

#include <limits>

#include "log/DebuggingMessages.h"

namespace sentrel {

namespace {

// The leading decimal integer of a part. Values beyond 32 bits saturate instead
// of wrapping, so an absurd part never turns into a small one that matches.
int32_t leadingInteger(const QString &part) {
    qsizetype i = 0;
    while (i < part.size() && part[i].isSpace())
        ++i;
    bool negative = false;
    if (i < part.size() && (part[i] == u'+' || part[i] == u'-')) {
        negative = part[i] == u'-';
        ++i;
    }
    int64_t value = 0;
    for (; i < part.size() && part[i] >= u'0' && part[i] <= u'9'; ++i) {
        value = value * 10 + (part[i].unicode() - u'0');
        // The cap is one above the int32 maximum so that a negated value still fits:
        // "-99999999999" gives -2147483648. A positive value at the cap is brought back to
        // 2147483647 after the sign is applied.
        if (value > int64_t(std::numeric_limits<int32_t>::max()) + 1)
            value = int64_t(std::numeric_limits<int32_t>::max()) + 1;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return int32_t(value);
}

} // namespace

bool NetworkUtil::convertString(const QString &text, Ipv4Address *address) {
    const QStringList parts = text.split(u'.');
    if (parts.size() != 4) {
        SENTREL_LOG("invalid IPv4 format - %s", qUtf8Printable(text));
        return false;
    }
    for (int i = 0; i < 4; ++i)
        address->part[i] = leadingInteger(parts[i]);
    return true;
}

bool NetworkUtil::compareIpv4Address(Ipv4Address a, Ipv4Address b, Ipv4Address mask) {
    for (int i = 0; i < 4; ++i) {
        // Parts are cast to 32 bits before the XOR, so a part of -1 becomes 0xFFFFFFFF and every
        // one of its bits meets the mask.
        if (((uint32_t(a.part[i]) ^ uint32_t(b.part[i])) & uint32_t(mask.part[i])) != 0) return false;
    }
    return true;
}

} // namespace sentrel
