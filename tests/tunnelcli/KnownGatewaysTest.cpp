// The known-gateways file: what it keeps, what it refuses to lose, and that a
// failed write leaves the approvals as they were.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "KnownGateways.h"
#include "TestSupport.h"

using testsupport::TempDir;
using tunnelcli::GatewayIdentity;
using tunnelcli::KnownGateways;

namespace {

const char kWords[] = "DEW HAY KURT CITY TERN LYLE EM SAT GYM TWIG SILT LEG";

TEST(KnownGatewaysTest, KeepsOtherLinesAndRoundTripsAnyCommonName) {
    TempDir dir;
    const std::string path = dir.file("Sentrel/known-gateways");
    mkdir(dir.file("Sentrel").c_str(), 0700);
    testsupport::writeFile(path, "# mine\nsomething I wrote by hand\nold.example:443\tACE\told\n");
    KnownGateways known(path);
    // A gateway chooses its certificate's name: tabs, line ends and '%' must
    // not let it forge a second entry or corrupt the file.
    const GatewayIdentity tricky{kWords, "gw\tevil.example:443\tACE\n%41"};
    std::string error;
    ASSERT_TRUE(known.store("vpn.example:8443", tricky, &error)) << error;
    ASSERT_TRUE(known.store("old.example:443", {kWords, "renewed"}, &error)) << error;

    KnownGateways again(path);
    ASSERT_TRUE(again.load(&error)) << error;
    ASSERT_TRUE(again.find("vpn.example:8443"));
    EXPECT_EQ(again.find("vpn.example:8443")->cn, tricky.cn);
    EXPECT_FALSE(again.find("evil.example:443"));
    EXPECT_EQ(again.find("old.example:443")->cn, "renewed");
    const std::string text = testsupport::readFile(path);
    EXPECT_EQ(text.rfind("# mine\nsomething I wrote by hand\nold.example:443\t", 0), 0u) << text;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(KnownGateways::keyOf("VPN.Example", 443), "vpn.example:443");
}

// A full disk, played by a file-size limit (which binds root too): the write
// of the new file fails and the old one stays as it was, with no stray file.
TEST(KnownGatewaysTest, AFailedWriteKeepsTheApprovals) {
    TempDir dir;
    const std::string path = dir.file("known-gateways");
    const std::string before = std::string("a:443\t") + kWords + "\ta\n";
    testsupport::writeFile(path, before);
    KnownGateways known(path);
    std::string error;
    signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit tiny = saved;
    tiny.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const bool stored = known.store("b:443", {kWords, "b"}, &error);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_FALSE(stored);
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
    EXPECT_EQ(testsupport::readFile(path), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// A file kept elsewhere behind a symbolic link (a relative one, here through a
// second link) is written where it is; the links stay links.
TEST(KnownGatewaysTest, WritesThroughASymbolicLink) {
    TempDir dir;
    mkdir(dir.file("dotfiles").c_str(), 0700);
    mkdir(dir.file("Sentrel").c_str(), 0700);
    const std::string real = dir.file("dotfiles/known-gateways");
    testsupport::writeFile(real, std::string("a:443\t") + kWords + "\ta\n");
    ASSERT_EQ(symlink("dotfiles/known-gateways", dir.file("middle").c_str()), 0);
    ASSERT_EQ(symlink("../middle", dir.file("Sentrel/known-gateways").c_str()), 0);
    KnownGateways known(dir.file("Sentrel/known-gateways"));
    std::string error;
    ASSERT_TRUE(known.store("b:443", {kWords, "b"}, &error)) << error;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("Sentrel/known-gateways")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("middle")));
    EXPECT_EQ(testsupport::readFile(real),
              std::string("a:443\t") + kWords + "\ta\nb:443\t" + kWords + "\tb\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("dotfiles")), {}), 1);
}

} // namespace
