/*
 * Counts records by type in an append-only record file, one record per line, resuming at the byte
 * offset reached by the previous update. A line still cut off at the file's end waits in partial_
 * and is finished on the next update.
 */
#include "RequestCounter.h"

#include <fstream>

#include "PdpSimProcess.h"

namespace soak {

void RequestCounter::update() {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(offset_));
    char chunk[4096];
    // gcount still covers the final short read, so the last partial chunk is processed.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        const auto got = static_cast<size_t>(in.gcount());
        offset_ += got;
        for (size_t i = 0; i < got; ++i) {
            if (chunk[i] != '\n') {
                partial_.push_back(chunk[i]);
                continue;
            }
            ++counts_[testsupport::recordField(partial_, "type")];
            partial_.clear();
        }
    }
}

size_t RequestCounter::count(const std::string &type) const {
    const auto it = counts_.find(type);
    return it == counts_.end() ? 0 : it->second;
}

} // namespace soak
