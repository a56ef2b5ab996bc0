// The machine's DNS domain as the resolver configuration gives it: the first
// search domain, else the domain line.
#include "platform/ResolverConfiguration.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using sentrel::platform::ResolverConfiguration;

// A search line wins over a domain line in either order, and a later search line replaces an
// earlier one. Lines starting with # or ; are skipped. A keyword must be a whole word ("searching"
// and "domains" do not count), and tabs or repeated spaces separate words. An empty search line
// falls back to the domain line.
TEST(ResolverConfigurationTest, DomainIsTheFirstSearchDomainElseTheDomainLine) {
    const struct {
        const char *file;
        const char *domain;
    } cases[] = {
        {"nameserver 10.0.0.1\nsearch first.test second.test\n", "first.test"},
        {"nameserver 10.0.0.1\ndomain only.test\n", "only.test"},
        {"domain other.test\nsearch\tfirst.test  second.test\n", "first.test"},
        {"search old.test\nsearch new.test\n", "new.test"},
        {"# search commented.test\n; domain commented.test\nnameserver 10.0.0.1\n", ""},
        {"searching.test\ndomains x.test\n", ""},
        {"search\ndomain fallback.test\n", "fallback.test"},
        {"", ""},
    };
    testsupport::TempDir dir;
    const std::string path = dir.file("resolv.conf");
    // setPath changes process-wide state. It is reset at the end, where an empty path restores
    // /etc/resolv.conf.
    ResolverConfiguration::setPath(QString::fromStdString(path));
    for (const auto &c : cases) {
        testsupport::writeFile(path, c.file);
        EXPECT_EQ(ResolverConfiguration::dnsDomain().toStdString(), c.domain) << c.file;
    }
    // A missing file yields an empty domain rather than an error.
    ResolverConfiguration::setPath(QString::fromStdString(dir.file("missing")));
    EXPECT_TRUE(ResolverConfiguration::dnsDomain().isEmpty());
    ResolverConfiguration::setPath(QString());
    EXPECT_EQ(ResolverConfiguration::path().toStdString(), "/etc/resolv.conf");
}
