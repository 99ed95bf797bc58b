// The application object made from a command line full of Qt's own options:
// Qt sees none of them, the environment still chooses its platform, and the
// words stay where they were for the program's own parser.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStyle>
#include <QWidget>
#include <QStringList>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/application.h"

namespace kvl::test {
namespace {

// A style sheet that would be seen at once if Qt read it.
const std::filesystem::path kStyleSheet = std::filesystem::temp_directory_path() / "kvl_qt_options_test.qss";

// The command line, as the process got it.
std::vector<std::string> words = {"kvl5140_loader", "-platform", "bogus",      "-display", ":99",
                                  "-reverse",       "-log",      "-stylesheet", kStyleSheet.string(),
                                  "-style",         "windows"};
std::vector<char *> argv;
int argc = 0;

class HostileCommandLine : public ::testing::Environment {
public:
  void SetUp() override {
    std::ofstream(kStyleSheet) << "QWidget { background: red; }\n";
    for (std::string &word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    argc = static_cast<int>(words.size());
    // With -platform handed to Qt this aborts the test program.
    application_ = std::make_unique<TApplication>(argc, argv.data());
  }
  void TearDown() override {
    application_.reset();
    std::filesystem::remove(kStyleSheet);
  }

private:
  std::unique_ptr<TApplication> application_;
};

[[maybe_unused]] ::testing::Environment *const environment =
    ::testing::AddGlobalTestEnvironment(new HostileCommandLine);

TEST(QtOptions, QtIsHandedTheProgramNameAlone) {
  EXPECT_EQ(QCoreApplication::arguments(), QStringList{"kvl5140_loader"});
}

TEST(QtOptions, TheEnvironmentStillChoosesThePlatform) {
  EXPECT_EQ(QGuiApplication::platformName(), "offscreen");
}

TEST(QtOptions, NoneOfThemChangesTheWindows) {
  EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
  EXPECT_TRUE(qApp->styleSheet().isEmpty());
  EXPECT_NE(QApplication::style()->name(), "windows");
  QWidget window;
  EXPECT_EQ(window.layoutDirection(), Qt::LeftToRight);
}

TEST(QtOptions, TheWordsStayForTheProgramsOwnParser) {
  ASSERT_EQ(argc, static_cast<int>(words.size()));
  for (int i = 0; i < argc; ++i)
    EXPECT_EQ(argv[i], words[i].data()) << i;
  EXPECT_EQ(argv[argc], nullptr);
}

} // namespace
} // namespace kvl::test
