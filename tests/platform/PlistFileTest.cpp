/*
 * Tests PlistFile, which reads an XML property list whose top level is a dictionary into a
 * QVariantMap and writes a map back out. Reading accepts another writer's layout and every value
 * kind, and anything else, including a missing file or a directory, reads as an empty optional.
 * fromData parses bytes already in memory. Writing replaces the target with a file of the given
 * mode, 0600 when none is passed.
 */
#include "platform/PlistFile.h"

#include "TestSupport.h"

#include <QDateTime>
#include <QSize>

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

using sentrel::platform::PlistFile;
using testsupport::TempDir;

namespace {

QString qs(const std::string &s) {
    return QString::fromStdString(s);
}

// Keeps the setuid, setgid and sticky bits along with the permission bits, so an unexpected
// special bit also fails the comparison.
mode_t fileMode(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Counts every entry in the folder, so a leftover temporary file shows up as an extra one.
size_t entriesIn(const std::string &dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}

// A file as another property-list writer lays it out: DOCTYPE, indentation,
// entities, and keys the agent does not know.
const char *kForeignFile = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CN2Fingerprint</key>
	<dict>
		<key>pdp.example.com</key>
		<string>INCH SEA ANNE LONG AHEM TOUR</string>
	</dict>
	<key>Extra &amp; more</key>
	<array>
		<integer>-7</integer>
		<real>2.5</real>
		<true/>
		<data>AAEC/w==</data>
		<date>2020-02-29T12:34:56Z</date>
	</array>
</dict>
</plist>
)";

} // namespace

TEST(PlistFileTest, ReadsAForeignFileAndRoundTripsEveryValueKind) {
    TempDir dir;
    testsupport::writeFile(dir.file("in.plist"), kForeignFile);

    auto map = PlistFile::read(qs(dir.file("in.plist")));
    ASSERT_TRUE(map);
    // Nested dictionaries come back as QVariantMaps, and the &amp; entity in a key is decoded to
    // &.
    EXPECT_EQ(map->value("CN2Fingerprint").toMap().value("pdp.example.com").toString(),
              "INCH SEA ANNE LONG AHEM TOUR");
    const QVariantList extra = map->value("Extra & more").toList();
    ASSERT_EQ(extra.size(), 5);
    EXPECT_EQ(extra[0].toLongLong(), -7);
    EXPECT_DOUBLE_EQ(extra[1].toDouble(), 2.5);
    EXPECT_EQ(extra[2].toBool(), true);
    // The base64 data element comes back as raw bytes, and the date as a UTC QDateTime.
    EXPECT_EQ(extra[3].toByteArray(), QByteArray("\x00\x01\x02\xff", 4));
    EXPECT_EQ(extra[4].toDateTime(), QDateTime(QDate(2020, 2, 29), QTime(12, 34, 56), Qt::UTC));

    ASSERT_TRUE(PlistFile::write(*map, qs(dir.file("out.plist"))));
    // Reading back what was written gives an equal map; the output starts with an XML declaration
    // and escapes & again.
    EXPECT_EQ(PlistFile::read(qs(dir.file("out.plist"))), map);
    const std::string xml = testsupport::readFile(dir.file("out.plist"));
    EXPECT_EQ(xml.rfind("<?xml", 0), 0u) << xml;
    EXPECT_NE(xml.find("<key>Extra &amp; more</key>"), std::string::npos) << xml;
}

TEST(PlistFileTest, UnicodeTextAndNestingSurviveAWrite) {
    TempDir dir;
    // The empty map inside a list checks that empty containers survive a write as well.
    const QVariantMap map{{"Host2Info", QVariantMap{{"10.0.0.1", QVariantMap{{"cn", "Ünïcødé ✓"}}}}},
                          {"list", QVariantList{QVariantList{1, 2}, QVariantMap{}}}};
    ASSERT_TRUE(PlistFile::write(map, qs(dir.file("db.plist"))));
    auto back = PlistFile::read(qs(dir.file("db.plist")));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value("Host2Info").toMap().value("10.0.0.1").toMap().value("cn").toString(),
              QString("Ünïcødé ✓"));
    EXPECT_EQ(back->value("list").toList().at(0).toList().at(1).toLongLong(), 2);
}

TEST(PlistFileTest, AnythingButADictionaryReadsAsNothing) {
    TempDir dir;
    // Truncating the foreign file at 300 bytes leaves it mid-document; a top-level array or string
    // is well formed but still not a dictionary.
    const std::pair<const char *, std::string> cases[] = {
        {"empty", ""},
        {"garbage", "this is not a property list"},
        {"truncated", std::string(kForeignFile).substr(0, 300)},
        {"array at top",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>"},
        {"string at top", "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>x</string></plist>"},
    };
    for (const auto &[name, text] : cases) {
        testsupport::writeFile(dir.file("f.plist"), text);
        EXPECT_FALSE(PlistFile::read(qs(dir.file("f.plist")))) << name;
    }
    EXPECT_FALSE(PlistFile::read(qs(dir.file("missing.plist"))));
    EXPECT_FALSE(PlistFile::read(qs(dir.path()))) << "a directory";
}

// A damaged file with a raw NUL inside a string once aborted the agent inside
// libplist while it read the fingerprint database.
TEST(PlistFileTest, NulByteInsideAStringEndsTheTextInsteadOfAborting) {
    const QByteArray xml("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                         "<key>cn</key><string>ABA\0 FISH</string></dict></plist>\n",
                         121);
    // The length 121 is passed so the QByteArray keeps the NUL and the bytes after it; the NUL
    // sits at offset 90, right after ABA.
    ASSERT_EQ(xml.indexOf(QChar(0).toLatin1()), 90);
    const auto map = sentrel::platform::PlistFile::fromData(xml);
    ASSERT_TRUE(map.has_value());
    // The string value ends at the NUL, and the dictionary is still returned.
    EXPECT_EQ(map->value(QStringLiteral("cn")).toString(), QStringLiteral("ABA"));
}

TEST(PlistFileTest, WriteReplacesTheFileWithModeUnderAnyUmask) {
    TempDir dir;
    const std::string path = dir.file("db.plist");
    testsupport::writeFile(path, "old");
    chmod(path.c_str(), 0644);
    // A zero umask removes no bits, so the 0600 result on a file that was 0644 must come from the
    // write itself; the old umask is put back before any assertion can stop the test.
    const mode_t old = umask(0);
    const bool ok = PlistFile::write({{"a", "b"}}, qs(path));
    umask(old);
    ASSERT_TRUE(ok);
    EXPECT_EQ(fileMode(path), 0600u);
    EXPECT_EQ(entriesIn(dir.path()), 1u) << "no temporary file is left behind";
}

TEST(PlistFileTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    TempDir dir;
    const std::string path = dir.file("db.plist");
    ASSERT_TRUE(PlistFile::write({{"keep", "me"}}, qs(path)));
    const std::string before = testsupport::readFile(path);

    QString error;
    // QSize has no property-list form, so the write fails and its message names the key bad.
    EXPECT_FALSE(PlistFile::write({{"bad", QVariant::fromValue(QSize(1, 2))}}, qs(path), 0600, &error));
    EXPECT_TRUE(error.contains("bad")) << error.toStdString();

    // A directory in the way makes the final rename fail after the data was written.
    std::filesystem::create_directory(dir.file("sub"));
    // The directory holds a file so it cannot be swapped out; sub must end with that directory as
    // its only entry.
    std::filesystem::create_directory(dir.file("sub/db.plist"));
    testsupport::writeFile(dir.file("sub/db.plist/x"), "x");
    EXPECT_FALSE(PlistFile::write({{"a", "b"}}, qs(dir.file("sub/db.plist")), 0600, &error));
    EXPECT_EQ(entriesIn(dir.file("sub")), 1u) << error.toStdString();

    EXPECT_FALSE(PlistFile::write({{"a", "b"}}, qs(dir.file("missing/db.plist")), 0600, &error));
    // The first failed write aimed at this very path, and the file still holds its earlier
    // contents.
    EXPECT_EQ(testsupport::readFile(path), before);
}
