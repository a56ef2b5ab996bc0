// Counts the simulator's recorded requests by type, reading only what was
// appended since the last call: the record grows all through a long run, and
// rereading it whole would grow this process's heap in step, which is the very
// figure the run watches.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace soak {

class RequestCounter {
public:
    explicit RequestCounter(std::string recordFile) : file_(std::move(recordFile)) {}
    void update();
    size_t count(const std::string &type) const;

private:
    std::string file_;
    std::uint64_t offset_ = 0;
    std::string partial_;
    std::map<std::string, size_t> counts_;
};

} // namespace soak
