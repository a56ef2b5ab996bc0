// Where the simulator keeps what it received: in memory for tests, and as JSON
// lines in the --record file. Shared by both sides of the simulator; safe to use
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
    explicit RecordSink(std::string file) : file_(std::move(file)) {}
    ~RecordSink();
    RecordSink(const RecordSink &) = delete;
    RecordSink &operator=(const RecordSink &) = delete;

    // Opens the record file (appending) when one is configured.
    bool open(std::string *error);
    void add(const RequestRecord &record);
    std::vector<RequestRecord> records() const;

private:
    const std::string file_;
    mutable std::mutex mutex_;
    std::vector<RequestRecord> records_;
    FILE *stream_ = nullptr;
};

} // namespace sentrel::pdpsim
