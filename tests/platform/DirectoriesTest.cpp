// Finding and creating the application-support directory.
#include "platform/Directories.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using namespace sentrel::platform;

namespace {

// Each test gets its own temporary tree, with XDG_DATA_HOME pointed at a share folder inside it,
// so the support directory resolves to that folder plus the application name and nothing outside
// the tree is touched.
class DirectoriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dataHome = temp.file("share");
        setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        supportDir = QString::fromStdString(dataHome + "/Sentrel");
    }
    testsupport::TempDir temp;
    std::string dataHome;
    QString supportDir;
};

TEST_F(DirectoriesTest, CreatesAMissingDirectoryAndItsParentsPrivately) {
    // The error starts filled with made-up values so the test can see that success resets the
    // domain and code instead of leaving them as they were.
    DirectoryError error{QStringLiteral("stale"), 5, QStringLiteral("stale"), {}};
    EXPECT_EQ(findOrCreateDirectory(kApplicationSupportDirectory, kUserDomainMask, QStringLiteral("Sentrel"),
                                    &error),
              supportDir);
    EXPECT_TRUE(error.domain.isEmpty());
    EXPECT_EQ(error.code, 0);
    for (const std::string &dir : {dataHome, dataHome + "/Sentrel"}) {
        ASSERT_TRUE(fs::is_directory(dir)) << dir;
        // Masking with perms::all keeps only the permission bits; both the created parent and the
        // directory itself must come out owner-only, that is 0700.
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
    }
}

TEST_F(DirectoriesTest, AnExistingDirectoryIsReturnedAsItIs) {
    fs::create_directories(supportDir.toStdString());
    // Mode 0750 is set on purpose: the call must hand back an existing directory without
    // tightening it to 0700.
    fs::permissions(supportDir.toStdString(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(findOrCreateDirectory(), supportDir);
    EXPECT_EQ(fs::status(supportDir.toStdString()).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(DirectoriesTest, FailuresAnswerNothingWithTheirError) {
    struct Case {
        const char *name;
        unsigned directory;
        QString domain;
        int code;
        QString description;
    };
    fs::create_directories(dataHome);
    // A regular file sits where the directory should be; it must be reported, not replaced.
    testsupport::writeFile(dataHome + "/Sentrel", "not a directory");
    const Case cases[] = {
        {"file in the way", kApplicationSupportDirectory, kDirectoryLocationDomain, 1,
         QStringLiteral("File exists at requested directory location.")},
        {"unknown kind", 99, kDirectoryLocationDomain, 0,
         QStringLiteral("No path found for directory in domain.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DirectoryError error;
        EXPECT_TRUE(
            findOrCreateDirectory(c.directory, kUserDomainMask, QStringLiteral("Sentrel"), &error).isEmpty());
        EXPECT_EQ(error.domain, c.domain);
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.description, c.description);
        // Both failures echo the requested directory kind and domain mask back in userInfo as
        // unsigned numbers.
        EXPECT_EQ(error.userInfo.value(QStringLiteral("NSSearchPathDirectory")).toUInt(), c.directory);
        EXPECT_EQ(error.userInfo.value(QStringLiteral("NSSearchPathDomainMask")).toUInt(), kUserDomainMask);
    }
    EXPECT_EQ(testsupport::readFile(dataHome + "/Sentrel"), "not a directory");
}

TEST_F(DirectoriesTest, CreationFailureCarriesTheSystemError) {
    // With the data home itself a file, creating anything beneath it fails at the system level, so
    // the error comes from the POSIX domain with ENOTDIR and names the full target path.
    testsupport::writeFile(dataHome, "a file where the data home should be");
    DirectoryError error;
    EXPECT_TRUE(findOrCreateDirectory(kApplicationSupportDirectory, kUserDomainMask,
                                      QStringLiteral("Sentrel"), &error)
                    .isEmpty());
    EXPECT_EQ(error.domain, kPosixErrorDomain);
    EXPECT_EQ(error.code, ENOTDIR);
    EXPECT_EQ(error.userInfo.value(QStringLiteral("NSFilePath")).toString(), supportDir);
}

TEST_F(DirectoriesTest, RelativeDataHomeIsIgnored) {
    // A relative XDG_DATA_HOME gives way to HOME/.local/share, the default in the XDG
    // base-directory rules.
    setenv("XDG_DATA_HOME", "relative/share", 1);
    setenv("HOME", temp.path().c_str(), 1);
    EXPECT_EQ(findOrCreateDirectory(), QString::fromStdString(temp.path() + "/.local/share/Sentrel"));
}

} // namespace
