// Feeds arbitrary bytes to the tunnel helper as its input stream: configurations
// one after the other, each a length header and the text, read by the helper's
// own stream reader and checked whole by its configuration reader. Whatever the
// bytes, a configuration that is taken holds only sound networks: every route
// and the office-mode mask contiguous, no route with host bits outside its
// mask, keys of whole bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tunnel/helper/ConfigInput.h"
#include "tunnel/helper/TunnelConfig.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

bool contiguous(uint32_t mask) {
    return (~mask & (~mask + 1)) == 0;
}

void checkTaken(const sentrel::tunnel::TunnelConfig &c) {
    for (const auto *key : {&c.encAuthKey, &c.encEncKey, &c.decAuthKey, &c.decEncKey})
        check(key->hex().size() % 2 == 0);
    if (!c.netConf) return;
    check(contiguous(c.network.mask));
    for (const sentrel::tunnel::Route &route : c.network.routes) {
        check(contiguous(route.mask));
        check((route.address & ~route.mask) == 0);
        check(route.prefixLength() >= 0 && route.prefixLength() <= 32);
        check(!route.text().empty());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 18) return 0;
    const int fd = memfd_create("tunnel-config", 0);
    check(fd >= 0);
    check(write(fd, data, size) == static_cast<ssize_t>(size));
    check(lseek(fd, 0, SEEK_SET) == 0);
    sentrel::tunnel::ConfigInput input(fd, -1);
    std::string text, error;
    while (input.next(&text, &error) == sentrel::tunnel::ConfigInput::Result::Config) {
        sentrel::tunnel::TunnelConfig config;
        if (sentrel::tunnel::parseConfig(text, &config, &error)) checkTaken(config);
    }
    close(fd);
    return 0;
}
