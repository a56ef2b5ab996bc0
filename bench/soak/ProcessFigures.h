// What a long run watches for growth: the resident memory, the open file
// descriptors and the threads of this process, read from /proc.
#pragma once

#include <string>

namespace soak {

struct ProcessFigures {
    long rssKiB = -1;
    int openFds = -1;
    int threads = -1;
    // Bytes the allocator has handed out and not had back: tells a leak from
    // a heap that only grew its free lists.
    long heapInUseKiB = -1;

    static ProcessFigures current();
    std::string text() const;
};

// Whether end shows growth over start: any extra descriptor or thread, or
// resident memory beyond the allowance (the allocator keeps some slack, so a
// few pages are not a leak; a steady leak over an hour is far larger).
bool grew(const ProcessFigures &start, const ProcessFigures &end, long rssAllowanceKiB, std::string *why);

} // namespace soak
