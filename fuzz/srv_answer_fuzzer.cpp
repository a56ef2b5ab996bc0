// Feeds arbitrary bytes to the SRV resolver as the DNS answer to its query, as
// c-ares hands it over on success: the answer is parsed, every record checked
// and turned into a result record, and the query ends. Whatever the bytes, the
// query ends exactly once, either with an error and no further records or
// complete, and every result record holds what its keys promise (a target of
// printable ASCII only).
#include <QCoreApplication>
#include <QVariantMap>

#include <ares.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/SRVResolver.h"

namespace sentrel {

class SRVResolverFuzzAccess {
public:
    static void answer(SRVResolver &resolver, const unsigned char *data, int length) {
        resolver.queryRecordCallback(ARES_SUCCESS, data, length);
    }
};

} // namespace sentrel

namespace {

void check(bool ok) {
    if (!ok) abort();
}

struct Counter : sentrel::SRVResolverDelegate {
    int results = 0;
    int ends = 0;
    void srvResolver(sentrel::SRVResolver &, const QVariantMap &) override { ++results; }
    void srvResolver(sentrel::SRVResolver &, const std::optional<sentrel::SRVResolverError> &) override {
        ++ends;
    }
};

bool inPortRange(const QVariant &value) {
    bool ok = false;
    const uint n = value.toUInt(&ok);
    return ok && n <= 65535;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    // An exact-size copy, so that any read past the answer is caught.
    std::vector<unsigned char> answer(data, data + size);
    sentrel::SRVResolver resolver(QStringLiteral("QUORVIN_NAC_SERVER._tcp.example.com"));
    Counter counter;
    resolver.setDelegate(&counter);
    sentrel::SRVResolverFuzzAccess::answer(resolver, answer.data(), static_cast<int>(answer.size()));

    check(resolver.isFinished());
    check(counter.ends == 1);
    check(counter.results == resolver.results().size());
    for (const QVariant &item : resolver.results()) {
        const QVariantMap record = item.toMap();
        check(inPortRange(record.value(sentrel::kSRVResolverPriority)));
        check(inPortRange(record.value(sentrel::kSRVResolverWeight)));
        check(inPortRange(record.value(sentrel::kSRVResolverPort)));
        const QString target = record.value(sentrel::kSRVResolverTarget).toString();
        check(!target.endsWith(u'.'));
        for (const QChar c : target)
            check(c.unicode() >= 0x20 && c.unicode() < 0x7f);
    }
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    static char home[] = "/tmp/sentrel-fuzz-XXXXXX";
    check(mkdtemp(home) != nullptr);
    setenv("XDG_CONFIG_HOME", home, 1);
    setenv("XDG_DATA_HOME", home, 1);
    setenv("XDG_CONFIG_DIRS", home, 1);
    static QCoreApplication app(*argc, *argv);
    check(ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS);
    return 0;
}
