// Making private directories: what is created gets 0700, what exists keeps its
// mode, and a part of the path that is no directory stops it.
#include "platform/posix/PrivateDirectories.h"
#include "platform/Directories.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace fs = std::filesystem;
using namespace sentrel::platform;

namespace {

// Masks with perms::all (0777) so only the read, write and execute bits are compared and setuid,
// setgid and sticky bits never affect a match.
fs::perms modeOf(const std::string &path) {
    return fs::status(path).permissions() & fs::perms::all;
}

// The shared directory is first set to 0750 so that it can be told apart from anything created
// with 0700. The cases cover creating two levels at once, doubled and trailing slashes that create
// just one directory, following a symbolic link to a directory, and an existing path that creates
// nothing.
TEST(PrivateDirectories, CreatesWhatIsMissingPrivatelyAndLeavesWhatExists) {
    testsupport::TempDir temp;
    const std::string shared = temp.file("shared");
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fs::create_directory(temp.file("real"));
    fs::create_directory_symlink(temp.file("real"), temp.file("link"));

    struct Case {
        std::string path;
        std::vector<std::string> created;
    };
    const Case cases[] = {
        {shared + "/a/b", {shared + "/a", shared + "/a/b"}},
        {shared + "//c/", {shared + "/c"}},
        {temp.file("link/d"), {temp.file("real/d")}}, // a link to a directory is one
        {shared, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // A sentinel: it must come back unchanged, which shows that a success never writes the
        // failed-part output.
        std::string failed = "untouched";
        EXPECT_EQ(makePrivateDirectories(c.path, &failed), 0);
        EXPECT_EQ(failed, "untouched");
        for (const std::string &dir : c.created) {
            ASSERT_TRUE(fs::is_directory(dir)) << dir;
            EXPECT_EQ(modeOf(dir), fs::perms::owner_all) << dir;
        }
    }
    // owner_all | group_read | group_exec is 0750, so an existing directory keeps its mode rather
    // than being tightened to 0700.
    EXPECT_EQ(modeOf(shared), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// The call returns an errno value and names the first part of the path that blocked it. A file
// gives ENOTDIR, whether it is the whole path or a middle part. A dangling link gives ENOENT and
// names the link. An empty path gives ENOENT with an empty part.
TEST(PrivateDirectories, APartThatIsNoDirectoryStopsIt) {
    testsupport::TempDir temp;
    testsupport::writeFile(temp.file("file"), "not a directory");
    fs::create_symlink(temp.file("nowhere"), temp.file("dangling"));
    struct Case {
        std::string path;
        int error;
        std::string failedPart;
    };
    const Case cases[] = {
        {temp.file("file"), ENOTDIR, temp.file("file")},
        {temp.file("file/sub/deeper"), ENOTDIR, temp.file("file")},
        {temp.file("dangling/sub"), ENOENT, temp.file("dangling")},
        {"", ENOENT, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string failed;
        EXPECT_EQ(makePrivateDirectories(c.path, &failed), c.error);
        EXPECT_EQ(failed, c.failedPart);
    }
    // The blocking file keeps its contents, and the dangling link's target is never created.
    EXPECT_EQ(testsupport::readFile(temp.file("file")), "not a directory");
    EXPECT_FALSE(fs::exists(temp.file("nowhere")));
}

// The QString overload returns a bool and writes the reason as "<part>: not a directory". A null
// error pointer is accepted when the call succeeds.
TEST(PrivateDirectories, TheQtFormNamesThePartAndTheReason) {
    testsupport::TempDir temp;
    testsupport::writeFile(temp.file("file"), "x");
    QString error;
    EXPECT_FALSE(makePrivateDirectories(QString::fromStdString(temp.file("file/sub")), &error));
    EXPECT_EQ(error, QString::fromStdString(temp.file("file")) + QStringLiteral(": not a directory"));
    EXPECT_TRUE(makePrivateDirectories(QString::fromStdString(temp.file("ok/sub")), nullptr));
    EXPECT_EQ(modeOf(temp.file("ok/sub")), fs::perms::owner_all);
}

} // namespace
