// The defaults every launch registers: a first launch with an empty store reads
// discovery mode, logging on and the application-support directory, and none of
// it is written into the user's settings file.
#include "ui/PreferenceController.h"

#include "platform/Settings.h"
#include "platform/SettingsKeys.h"

#include <QFileInfo>
#include <TestSupport.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace sentrel;

TEST(PreferenceControllerTest, FirstLaunchReadsTheRegisteredDefaults) {
    testsupport::TempDir home;
    // The shared store finds its files from these when first used.
    setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
    setenv("XDG_DATA_HOME", home.file("data").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", home.file("etc").c_str(), 1);

    PreferenceController::initializeDefaults();

    auto &settings = platform::Settings::standard();
    EXPECT_EQ(settings.integerForKey(kServerMode), 0);
    EXPECT_EQ(settings.integerForKey(kLogMode), 1);
    EXPECT_EQ(settings.stringForKey(kLogDirectory), QString::fromStdString(home.file("data/Sentrel")));
    EXPECT_EQ(settings.integerForKey(kServerPort), 0);
    EXPECT_TRUE(QFileInfo(QString::fromStdString(home.file("data/Sentrel"))).isDir());

    ASSERT_TRUE(settings.synchronize());
    const std::string saved = testsupport::readFile(home.file("config/Sentrel/settings.json"));
    EXPECT_EQ(saved.find("Log Mode"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("Server Mode"), std::string::npos) << saved;
}
