/*
 * Reads this process's resident memory and thread count from /proc/self/status, its open
 * descriptors by listing /proc/self/fd, and the allocator's in-use bytes from mallinfo2, then
 * compares two such snapshots. current() fills each field and leaves -1 where a /proc read finds
 * nothing; text() formats the figures for a progress line; grew() collects every risen figure into
 * *why.
 */
#include "ProcessFigures.h"

#include <dirent.h>
#include <malloc.h>

#include <fstream>
#include <sstream>

namespace soak {

namespace {

long statusField(const std::string &name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon makes the match exact, so a key that only begins with name is skipped.
        if (line.rfind(name + ":", 0) != 0) continue;
        // The extraction skips the spaces and leaves the unit unread: "VmRSS:   12345 kB" gives
        // 12345.
        std::istringstream fields(line.substr(name.size() + 1));
        long value = -1;
        fields >> value;
        return value;
    }
    return -1;
}

int countEntries(const char *dir) {
    DIR *d = opendir(dir);
    if (d == nullptr) return -1;
    int n = 0;
    // Names starting with '.' (that is, "." and "..") are not descriptors.
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    // The directory stream itself held one descriptor while it was read.
    return n;
}

} // namespace

ProcessFigures ProcessFigures::current() {
    ProcessFigures f;
    f.rssKiB = statusField("VmRSS");
    f.threads = static_cast<int>(statusField("Threads"));
    const int fds = countEntries("/proc/self/fd");
    // A failed listing stays -1 rather than becoming -2.
    f.openFds = fds < 0 ? -1 : fds - 1;
    // Integer division rounds down: 5000 bytes in use report as 4 KiB.
    f.heapInUseKiB = static_cast<long>(mallinfo2().uordblks / 1024);
    return f;
}

std::string ProcessFigures::text() const {
    std::ostringstream out;
    out << "rss_kib=" << rssKiB << " fds=" << openFds << " threads=" << threads
        << " heap_kib=" << heapInUseKiB;
    return out.str();
}

bool grew(const ProcessFigures &start, const ProcessFigures &end, long rssAllowanceKiB, std::string *why) {
    std::ostringstream reasons;
    // Descriptors and threads get no allowance; one more than at the start counts as growth.
    if (end.openFds > start.openFds)
        reasons << "descriptors " << start.openFds << " -> " << end.openFds << "; ";
    if (end.threads > start.threads) reasons << "threads " << start.threads << " -> " << end.threads << "; ";
    // With a start of 100000 KiB and an allowance of 4096, 104096 passes and 104097 fails.
    if (end.rssKiB > start.rssKiB + rssAllowanceKiB)
        reasons << "RSS " << start.rssKiB << " KiB -> " << end.rssKiB << " KiB (allowance " << rssAllowanceKiB
                << " KiB); ";
    *why = reasons.str();
    // The heap figure is reported but never compared here.
    return !why->empty();
}

} // namespace soak
