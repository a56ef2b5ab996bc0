/*
 * Collects RequestRecord values under one mutex, in a vector when keepInMemory_ is set and as JSON
 * lines appended to a file; add() writes to the file only after open() has opened it, and until
 * then only the vector is filled.
 */
#include "pdp-sim/RecordSink.h"

namespace sentrel::pdpsim {

RecordSink::~RecordSink() {
    if (stream_) std::fclose(stream_);
}

bool RecordSink::open(std::string *error) {
    if (file_.empty() || stream_) return true;
    stream_ = std::fopen(file_.c_str(), "a");
    if (!stream_) return *error = "cannot open the record file " + file_, false;
    return true;
}

void RecordSink::add(const RequestRecord &record) {
    std::lock_guard lock(mutex_);
    if (keepInMemory_) records_.push_back(record);
    if (!stream_) return;
    // Each line is flushed at once, so the file can be read while the simulator runs; the lock
    // keeps lines from different threads whole.
    std::fputs((record.toJson() + "\n").c_str(), stream_);
    std::fflush(stream_);
}

std::vector<RequestRecord> RecordSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

} // namespace sentrel::pdpsim
