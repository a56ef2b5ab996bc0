/*
 * Swaps the library's error stream for a POSIX memory stream while the object lives. text()
 * flushes first, because open_memstream updates buffer_ and size_ only on a flush or close.
 */
#include "ErrStreamCapture.h"

#include "ccc/ccc.h"

#include <cstdlib>

namespace testsupport {

ErrStreamCapture::ErrStreamCapture() : previous_(ccc_err_fp) {
    stream_ = open_memstream(&buffer_, &size_);
    ccc_err_fp = stream_;
}

ErrStreamCapture::~ErrStreamCapture() {
    // Restores the previous stream before closing ours, so the library never writes into a closed
    // FILE.
    ccc_err_fp = previous_;
    if (stream_) std::fclose(stream_);
    std::free(buffer_);
}

std::string ErrStreamCapture::text() {
    if (!stream_) return {};
    std::fflush(stream_);
    return std::string(buffer_, size_);
}

} // namespace testsupport
