// The device search over the scripted driver: every answer of the listing,
// a device that is not the collector, the trace of "-log", a second search.
#include <gtest/gtest.h>

#include <QApplication>
#include <filesystem>
#include <fstream>

#include "app/main_form.h"
#include "platform/gui/application.h"
#include "tests/app/support/box_recorder.h"
#include "tests/app/support/scripted_form.h"
#include "tests/support/scratch_directory.h"

namespace kvl::test {
namespace {

const char *const kCollector = "KVL-5140 Vibration Analyzer";
const std::string kNoDevice = "\tNo device connected.\r\nCheck USB cable connection and try again.";
const std::string kSurplus =
    "    Found more than one KVL-5140.\r\nDisconnect unnecessary KVL-5140 from USB port\r\n\tand try again.";

// In a scratch directory of its own, where the trace lands.
class SearchTest : public ScriptedFormTest {
protected:
  ScratchWorkingDirectory directory;
};

struct ListingCase {
  const char *name;
  FT_STATUS status;
  std::vector<std::string> devices;
  RecordedBox box;
  bool terminates;
};

class ListingTest : public SearchTest, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(ListingTest, RefusesAllButOneDevice) {
  const ListingCase &c = GetParam();
  backend->listStatus = c.status;
  backend->devices = c.devices;
  EXPECT_EQ(form->ConnectDevices(), 0u);
  EXPECT_EQ(boxes.boxes, std::vector<RecordedBox>{c.box});
  EXPECT_TRUE(form->Connections.empty());
  EXPECT_EQ(backend->CountOf("FT_OpenEx"), 0);
  EXPECT_EQ(Application->Terminated(), c.terminates);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListingTest,
    ::testing::Values(
        ListingCase{"NoDeviceStatus2", FT_DEVICE_NOT_FOUND, {kCollector}, {kNoDevice, "Warning", 0x2030}, false},
        ListingCase{"DriverFailureStatus4", FT_IO_ERROR, {kCollector},
                    {"Error while searching devices (status = 4)", "Error", 0x2010}, true},
        ListingCase{"TwoDevices", FT_OK, {kCollector, kCollector}, {kSurplus, "Warning", 0x2030}, false},
        // The description array has room for two; the listing writes no more.
        ListingCase{"ThreeDevices", FT_OK, {"a", "b", std::string(200, 'c')}, {kSurplus, "Warning", 0x2030}, false}),
    [](const ::testing::TestParamInfo<ListingCase> &p) { return std::string(p.param.name); });

TEST_F(SearchTest, DriverFailureGivesOneBoxAndFindIsEnabledAgain) {
  backend->listStatus = FT_IO_ERROR;
  form->FindButtonClick(nullptr);
  EXPECT_EQ(boxes.boxes.size(), 1u);
  EXPECT_TRUE(Application->Terminated());
  EXPECT_TRUE(form->FindButton->isEnabled());
  EXPECT_FALSE(form->LoadButton->isEnabled());
}

TEST_F(SearchTest, DeviceThatIsNotTheCollectorStaysUnopened) {
  backend->devices = {"USB Serial Converter"};
  EXPECT_EQ(form->ConnectDevices(), 0u);
  EXPECT_EQ(boxes.boxes, (std::vector<RecordedBox>{{"FT_Open failed", "Error", 0x2010}}));
  ASSERT_EQ(form->Connections.size(), 1u);
  EXPECT_FALSE(form->Connections.back().Opened);
  EXPECT_TRUE(form->Connections.back().IsIdle());
  EXPECT_FALSE(Application->Terminated());
}

TEST_F(SearchTest, OneCollectorWithLogWritesTheTraceAfresh) {
  {
    std::ofstream old("log_file.txt");
    old << "from an earlier run\n";
  }
  form->ParseCmdLine("-log");
  EXPECT_EQ(form->ConnectDevices(), 1u);
  EXPECT_TRUE(boxes.boxes.empty());
  ASSERT_EQ(form->Connections.size(), 1u);
  EXPECT_TRUE(form->Connections.back().Opened);
  EXPECT_NE(form->Connections.back().LogFile, nullptr);
  EXPECT_EQ(form->Connections.back().DumpFile, nullptr);
  EXPECT_EQ(std::filesystem::file_size("log_file.txt"), 0u);
  EXPECT_EQ(backend->calls.front().name, "FT_ListDevices");
}

TEST_F(SearchTest, WithoutLogNoTraceIsWritten) {
  EXPECT_EQ(form->ConnectDevices(), 1u);
  EXPECT_EQ(form->Connections.back().LogFile, nullptr);
  EXPECT_FALSE(std::filesystem::exists("log_file.txt"));
}

TEST_F(SearchTest, SecondSearchClosesTheOldDeviceFirst) {
  form->ParseCmdLine("-log");
  ASSERT_EQ(form->ConnectDevices(), 1u);
  form->Connections.back().ReadDevInfo(); // something in the first trace
  std::fflush(form->Connections.back().LogFile);
  ASSERT_GT(std::filesystem::file_size("log_file.txt"), 0u);
  backend->calls.clear();
  ASSERT_EQ(form->ConnectDevices(), 1u);
  ASSERT_GE(backend->calls.size(), 2u);
  EXPECT_EQ(backend->calls[0].name, "FT_Close");
  EXPECT_EQ(backend->calls[1].name, "FT_ListDevices");
  EXPECT_EQ(form->Connections.size(), 1u);
  EXPECT_TRUE(form->Connections.back().Opened);
  EXPECT_EQ(std::filesystem::file_size("log_file.txt"), 0u);
}

} // namespace
} // namespace kvl::test
