// Where the simulator keeps what it received: in memory for tests (unless told
// not to), and as JSON lines in the --record file. Shared by both sides of the simulator; safe to use
// from many connection threads.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "pdp-sim/RequestRecord.h"

namespace sentrel::pdpsim {

class RecordSink {
public:
    RecordSink(std::string file, bool keepInMemory) : file_(std::move(file)), keepInMemory_(keepInMemory) {}
    ~RecordSink();
    RecordSink(const RecordSink &) = delete;
    RecordSink &operator=(const RecordSink &) = delete;

    // Opens the record file (appending) when one is configured.
    bool open(std::string *error);
    void add(const RequestRecord &record);
    // Every record added so far; none when they are not kept in memory.
    std::vector<RequestRecord> records() const;

private:
    const std::string file_;
    const bool keepInMemory_;
    mutable std::mutex mutex_;
    std::vector<RequestRecord> records_;
    FILE *stream_ = nullptr;
};

} // namespace sentrel::pdpsim
