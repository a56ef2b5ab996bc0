// The SRV query object where no DNS server is needed: names that cannot be
// asked, targets that have no plain text form, and stopping.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "engine/DNSSRVResolver.h"
#include "engine/SRVResolver.h"
#include "support/EngineTestEnvironment.h"

using namespace sentrel;

namespace {

struct RecordingResolverDelegate : SRVResolverDelegate {
    void srvResolver(SRVResolver &, const QVariantMap &result) override { results.append(result); }
    void srvResolver(SRVResolver &, const std::optional<SRVResolverError> &error) override {
        ++stops;
        lastError = error;
    }
    QVariantList results;
    int stops = 0;
    std::optional<SRVResolverError> lastError;
};

} // namespace

TEST(SRVResolverTest, ANameThatIsNotAsciiFailsWithBadParameterAtOnce) {
    SRVResolver resolver(QStringLiteral("QUORVIN_NAC_SERVER._tcp.bücher.test"));
    RecordingResolverDelegate delegate;
    resolver.setDelegate(&delegate);
    int finished = 0;
    QObject::connect(&resolver, &SRVResolver::finished, [&] { ++finished; });
    resolver.start();
    EXPECT_TRUE(resolver.isFinished());
    ASSERT_TRUE(resolver.error());
    EXPECT_EQ(resolver.error()->code, -65540);
    EXPECT_EQ(resolver.error()->domain, QStringLiteral("kSRVResolverErrorDomain"));
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(delegate.stops, 1);
    EXPECT_EQ(delegate.lastError->code, kSRVErrorBadParam);
    EXPECT_TRUE(resolver.results().isEmpty());

    // The wrapper hands the failure over from the event loop, never inside the call.
    DNSSRVResolver wrapper;
    std::optional<std::optional<QVariantList>> result;
    ASSERT_TRUE(
        wrapper.runWithSRVName(QStringLiteral("QUORVIN_NAC_SERVER._tcp.bücher.test"),
                               [&](const std::optional<QVariantList> &records) { result = records; }));
    EXPECT_FALSE(result.has_value());
    for (int i = 0; i < 100 && !result; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
    EXPECT_FALSE(wrapper.runWithSRVName(QStringLiteral("QUORVIN_NAC_SERVER._tcp.example.test"),
                                        [](const std::optional<QVariantList> &) {}));
}

TEST(SRVResolverTest, StoppingBeforeAnyAnswerEndsWithoutErrorAndTwiceIsHarmless) {
    SRVResolver resolver(QStringLiteral("QUORVIN_NAC_SERVER._tcp.example.test"));
    int finished = 0;
    QObject::connect(&resolver, &SRVResolver::finished, [&] { ++finished; });
    EXPECT_FALSE(resolver.isFinished());
    resolver.stop();
    resolver.stop();
    EXPECT_TRUE(resolver.isFinished());
    EXPECT_FALSE(resolver.error());
    EXPECT_EQ(finished, 1);
}

TEST(SRVResolverTest, TargetsWithoutAPlainAsciiFormAreRefused) {
    // As c-ares prints names: bytes outside printable ASCII as \DDD, a dot or a
    // backslash inside a label behind a backslash.
    const struct {
        const char *printed;
        std::optional<QString> target;
    } cases[] = {
        {"pdp.example.test", QStringLiteral("pdp.example.test")},
        {"", QString()},
        {"b\\195\\188cher.test", std::nullopt},
        {"a\\.b.test", std::nullopt},
        {"evil\\010line.test", std::nullopt},
        // A NUL inside a label ends c-ares's text there, leaving an empty label.
        {",.", std::nullopt},
        {".pdp.test", std::nullopt},
        {"pdp..test", std::nullopt},
        {".", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SRVResolver::targetText(c.printed), c.target) << (c.printed ? c.printed : "(null)");
}

int main(int argc, char **argv) {
    enginetest::usePrivateXdgDirectories();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
