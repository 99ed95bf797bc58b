// Settings as text, and the files the pty program leaves behind.
#include "sim/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "sim/files_out.h"
#include "tests/sim/host_side.h"
#include "tests/support/scratch_directory.h"

namespace kvl::sim {
namespace {

// One comma-separated list fills the identity, console and bridge fields. Dotted values split into
// parts, for example "collector=1.9" into major 1 and minor 9, and "firmware=3.4.5" into three. A
// negative serial is accepted as it stands.
TEST(SimSettings, ListSetsIdentityConsoleAndBridge) {
  SimSettings s;
  std::string error;
  // On failure the reason is written to error, which the stream prints.
  ASSERT_TRUE(ApplySettingsList(s,
                                "model=KVL-5140X,serial=-5,collector=1.9,firmware=3.4.5,stepping=4,rev=2.6,"
                                "console=noprompt,devices=2,cts=1,device-type=5,line-rate=1500000",
                                error))
      << error;
  const Identity &id = s.collector.identity;
  EXPECT_EQ(id.model, "KVL-5140X");
  EXPECT_EQ(id.serial, -5);
  EXPECT_EQ(id.collectorMajor, 1);
  EXPECT_EQ(id.collectorMinor, 9);
  EXPECT_EQ(id.firmwareMajor, 3);
  EXPECT_EQ(id.firmwareMinor, 4);
  EXPECT_EQ(id.firmwareThird, 5);
  EXPECT_EQ(s.collector.console.stepping, 4);
  EXPECT_EQ(s.collector.console.revMajor, 2);
  EXPECT_EQ(s.collector.console.revMinor, 6);
  EXPECT_EQ(s.collector.console.behaviour, ConsoleBehaviour::NoPrompt);
  // "devices=2" yields two listed devices, not the number 2 stored anywhere.
  EXPECT_EQ(s.bridge.devices.size(), 2u);
  EXPECT_TRUE(s.bridge.cts);
  EXPECT_EQ(s.bridge.deviceType, 5u);
  EXPECT_EQ(s.bridge.lineRateBaud, 1500000u);
}

// Faults keep the order they were given in. Only fault= entries add a rule, so ten entries give
// seven: error-text and the two readback keys do not.
TEST(SimSettings, FaultsAndReadBackShape) {
  SimSettings s;
  std::string error;
  ASSERT_TRUE(ApplySettingsList(s,
                                "fault=silence:ginf,error-text=Flash busy,fault=error:wrq:kernel,"
                                "fault=badcrc:data:3:2,fault=duplicate:ack:*,readback-flip=70000,readback-length=-9,"
                                "fault=flood-line:data:5,fault=flood-junk:rest,fault=flood-trickle:ident",
                                error))
      << error;
  ASSERT_EQ(s.collector.faults.size(), 7u);
  EXPECT_EQ(s.collector.faults[4].kind, FaultKind::FloodLines);
  EXPECT_EQ(s.collector.faults[4].block, 5u);
  EXPECT_EQ(s.collector.faults[5].kind, FaultKind::FloodJunk);
  // Text-command targets come out upper-cased ("rest" to "REST", "ginf" to "GINF"), while the
  // write-request target "kernel" keeps its case.
  EXPECT_EQ(s.collector.faults[5].target, "REST");
  EXPECT_EQ(s.collector.faults[6].kind, FaultKind::FloodTrickle);
  const FaultRule &ginf = s.collector.faults[0];
  EXPECT_EQ(ginf.kind, FaultKind::Silence);
  EXPECT_EQ(ginf.command, kCmdText);
  EXPECT_EQ(ginf.target, "GINF");
  const FaultRule &kernel = s.collector.faults[1];
  EXPECT_EQ(kernel.kind, FaultKind::Error);
  EXPECT_EQ(kernel.target, "kernel");
  // The error-text given before the kernel rule lands in that rule's errorText.
  EXPECT_EQ(kernel.errorText, "Flash busy");
  const FaultRule &crc = s.collector.faults[2];
  // "badcrc:data:3:2" parses as block 3, twice.
  EXPECT_EQ(crc.block, 3u);
  EXPECT_EQ(crc.times, 2);
  // A "*" block leaves the block empty instead of storing a number.
  EXPECT_FALSE(s.collector.faults[3].block.has_value());
  ASSERT_TRUE(s.collector.readBack.has_value());
  // Read-back settings without a file name apply to "swap".
  EXPECT_EQ(s.collector.readBack->file, "swap");
  EXPECT_EQ(s.collector.readBack->flipByteAt, 70000u);
  EXPECT_EQ(s.collector.readBack->lengthChange, -9);
}

// Each entry alone must fail with a non-empty reason. The cases cover an unknown key, a word where
// a number goes, versions with too few parts, unknown values, bad fault targets, a count of zero,
// out-of-range numbers, and a key with no "=".
TEST(SimSettings, BadSettingsAreRefusedWithAReason) {
  for (const char *bad : {"colour=red", "stepping=five", "collector=2", "collector=2.300", "firmware=1.2",
                          "console=loud", "fault=error", "fault=error:flash", "fault=error:data:x",
                          "fault=error:ident:swap", "fault=silence:ack:1:0", "devices=100", "cts=2", "stepping"}) {
    // Fresh settings for each case keep one refusal from affecting the next.
    SimSettings s;
    std::string error;
    EXPECT_FALSE(ApplySettingsList(s, bad, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

// A session is fed to the collector, then WriteFilesOut writes each stored file under its own name
// plus requests.log and console.log. Block 1 puts 40 bytes in swap. Block 2 is empty, so it adds
// nothing but is still logged as "DATA 2 0". kernel exists though no data followed its request.
TEST(SimFilesOut, WritesStoredFilesAndBothLogs) {
  Collector collector;
  collector.Receive(test::Wrq("swap"));
  collector.Receive(test::DataBlock(1, test::Pattern(40)));
  collector.Receive(test::DataBlock(2));
  collector.Receive(test::Wrq("kernel"));
  collector.Receive(test::TextCmd("REST"));
  // Text after "REST" goes to console.log as typed, not to requests.log.
  collector.Receive(test::Text("cat /proc/cpuinfo | grep stepping\nTest\n"));

  // The scratch working directory makes the output land in a fresh temp directory that is removed
  // afterwards.
  const kvl::test::ScratchWorkingDirectory scratch;
  const auto dir = std::filesystem::current_path() / "sim_files_out";
  std::string error;
  ASSERT_TRUE(WriteFilesOut(collector, dir.string(), error)) << error;
  const auto read = [&](const char *name) {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const test::Bytes pattern = test::Pattern(40);
  EXPECT_EQ(read("swap"), std::string(pattern.begin(), pattern.end()));
  EXPECT_TRUE(std::filesystem::exists(dir / "kernel"));
  EXPECT_EQ(read("requests.log"), "WRQ swap\nDATA 1 40\nDATA 2 0\nWRQ kernel\nTEXTCMD REST\n");
  EXPECT_EQ(read("console.log"), "cat /proc/cpuinfo | grep stepping\nTest\n");
}

} // namespace
} // namespace kvl::sim
