// The device search over the scripted driver: every answer of the listing,
// a device that is not the collector, the trace of "-log" and one that cannot
// be created, a second search.
#include <gtest/gtest.h>

#include <QApplication>
#include <filesystem>
#include <fstream>

#include "app/device_descriptions.h"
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
  backend->noDeviceIsSuccess = c.status == FT_OK; // an empty list then reports FT_OK with a count of 0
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
        // A count other than one, as the search tests it: the surplus warning.
        ListingCase{"SuccessWithACountOf0", FT_OK, {}, {kSurplus, "Warning", 0x2030}, false},
        ListingCase{"ThreeDevices", FT_OK, {"a", "b", std::string(200, 'c')}, {kSurplus, "Warning", 0x2030}, false},
        ListingCase{"NineDevices", FT_OK, std::vector<std::string>(9, kCollector), {kSurplus, "Warning", 0x2030},
                    false}),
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

// The trace is the technician's choice, not a condition of the search: when
// "log_file.txt" cannot be made (here a directory holds the name), Find shows
// nothing of it and goes on to its verdict without a trace.
TEST_F(SearchTest, TraceThatCannotBeCreatedGoesUnreportedAndFindCarriesOn) {
  std::filesystem::create_directory("log_file.txt");
  form->ParseCmdLine("-log");

  form->FindButtonClick(nullptr);

  EXPECT_TRUE(boxes.boxes.empty());
  ASSERT_EQ(form->Connections.size(), 1u);
  EXPECT_TRUE(form->Connections.back().Opened);
  EXPECT_EQ(form->Connections.back().LogFile, nullptr);
  EXPECT_EQ(form->Connections.back().DumpFile, nullptr);
  EXPECT_EQ(form->Memo1->toPlainText().split('\n').size(), 5);
  EXPECT_EQ(form->MemoColor(), kVerdictGreen);
  EXPECT_TRUE(form->LoadButton->isEnabled());
  EXPECT_TRUE(std::filesystem::is_directory("log_file.txt"));
  EXPECT_FALSE(Application->Terminated());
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

// ---- room for the descriptions ----

constexpr DWORD kListFlags = FT_LIST_ALL | FT_OPEN_BY_DESCRIPTION;

// The listing writes a description into its own buffer for every device the
// driver reports, however many are attached.
TEST(DescriptionArray, OffersABufferForEveryDeviceTheDriverReports) {
  for (const std::size_t attached : {1u, 2u, 3u, 5u, 40u}) {
    ScopedScriptedBackend backend;
    backend->devices.clear();
    for (std::size_t i = 0; i < attached; ++i)
      backend->devices.push_back("device " + std::to_string(i) + std::string(i % 3 == 2 ? 80 : 0, 'x'));
    TDescriptionArray descriptions = TDescriptionArray::ForAttachedDevices();
    DWORD count = 0;
    ASSERT_EQ(FT_ListDevices(descriptions.Entries(), &count, kListFlags), FT_OK);
    EXPECT_EQ(count, attached);
    ASSERT_EQ(descriptions.Room(), std::max<std::size_t>(attached, TDescriptionArray::kLeastRoom));
    EXPECT_EQ(descriptions.Entries()[descriptions.Room()], nullptr);
    for (std::size_t i = 0; i < attached; ++i)
      EXPECT_EQ(descriptions.Text(i), backend->devices[i].substr(0, FT_DESCRIPTION_SIZE - 1)) << attached << " " << i;
  }
}

TEST(DescriptionArray, ADriverCountBeyondAnyMachineIsNotBelieved) {
  EXPECT_EQ(TDescriptionArray(std::size_t{1} << 31).Room(), TDescriptionArray::kMostRoom);
  EXPECT_EQ(TDescriptionArray(0).Room(), TDescriptionArray::kLeastRoom);
}

// The count before the listing changes none of the search's answers.
TEST_F(SearchTest, AFailedCountLeavesTheListingToAnswer) {
  backend->Fail("FT_ListDevices", FT_IO_ERROR, 0);
  EXPECT_EQ(form->ConnectDevices(), 1u);
  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_TRUE(form->Connections.back().Opened);
}

// Devices attached between the count and the listing: the listing counts them
// all and fills only the buffers it was offered; the search refuses them.
TEST_F(SearchTest, DevicesAttachedAfterTheCountAreRefused) {
  int listings = 0;
  backend->onCall = [&](const DriverCall &call) {
    if (call.name == "FT_ListDevices" && ++listings == 2)
      backend->devices = std::vector<std::string>(6, kCollector);
  };
  EXPECT_EQ(form->ConnectDevices(), 0u);
  EXPECT_EQ(form->DeviceCount, 6u);
  EXPECT_EQ(boxes.boxes, (std::vector<RecordedBox>{{kSurplus, "Warning", 0x2030}}));
  EXPECT_TRUE(form->Connections.empty());
}

} // namespace
} // namespace kvl::test
