/*
 * Tests how TKVL5140Connection opens the scripted device, cleans up after a failed open, starts
 * out, binds a buffer and switches its trace and dump files. Calls reduces the backend's recorded
 * driver calls to name-and-argument pairs, and SetUpCalls builds the sequence those pairs must
 * match. The first two tests derive each case's expected calls from SetUpCalls, so a change to the
 * set-up order has to be made there. Logging tests run in a scratch working directory, because the
 * files are opened by relative name.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "link/errors.h"
#include "tests/connection/fixtures.h"
#include "tests/support/scratch_directory.h"

namespace kvl::test {
namespace {

// A driver call reduced to what the tests compare; the defaulted == lets EXPECT_EQ compare whole
// vectors of calls.
struct Call {
  std::string name;
  std::vector<std::uint64_t> args;
  bool operator==(const Call &) const = default;
};

// Lets gtest print mismatching calls, e.g. "FT_SetLatencyTimer( 2 )", or "FT_OpenEx( )" for a call
// without arguments.
std::ostream &operator<<(std::ostream &out, const Call &call) {
  out << call.name << "(";
  for (const auto arg : call.args)
    out << " " << arg;
  return out << " )";
}

// Keeps only the name and arguments of each recorded call, so other fields such as the recorded
// text do not affect comparisons; the test checks that text on its own.
std::vector<Call> Calls(const ScriptedBackend &backend) {
  std::vector<Call> calls;
  for (const DriverCall &call : backend.calls)
    calls.push_back({call.name, call.args});
  return calls;
}

// The set-up sequence with the rate and flow control that CTS and the device type select.
std::vector<Call> SetUpCalls(bool cts, std::uint64_t flow, std::uint64_t baud) {
  // The part of the sequence that comes before the modem-status decision is the same in every
  // case.
  std::vector<Call> calls = {
      {"FT_OpenEx", {}},
      {"FT_ResetDevice", {}},
      {"FT_SetLatencyTimer", {2}},
      {"FT_SetUSBParameters", {65536, 65536}},
      {"FT_SetTimeouts", {1000, 1000}},
      {"FT_SetDataCharacteristics", {8, 0, 0}},
      {"FT_GetModemStatus", {}},
  };
  // Only with CTS set is the device type queried; the chosen rate then depends on it.
  if (cts)
    calls.push_back({"FT_GetDeviceInfo", {}});
  // Flow control, rate and purge come last, in this order, whichever branch was taken.
  calls.push_back({"FT_SetFlowControl", {flow, 0, 0}});
  calls.push_back({"FT_SetBaudRate", {baud}});
  calls.push_back({"FT_Purge", {3}});
  return calls;
}

using OpenTest = ScriptedTest;

TEST_F(OpenTest, SetUpFollowsCtsAndDeviceType) {
  struct Case {
    const char *what;
    ULONG modemStatus;
    FT_DEVICE type;
    bool cts;
    std::uint64_t flow;
    std::uint64_t baud;
  };
  // 0xEF sets every bit except 0x10 and still counts as CTS clear, so only that one bit decides
  // the branch. With it set, the rate is 6000000 for FT_DEVICE_232H and 3000000 for
  // FT_DEVICE_232R.
  const Case cases[] = {
      {"CTS clear", 0x00, FT_DEVICE_232H, false, 0x0000, 1500000},
      {"CTS clear, other bits set", 0xEF, FT_DEVICE_232H, false, 0x0000, 1500000},
      {"CTS set, type 8", 0x10, FT_DEVICE_232H, true, 0x0100, 6000000},
      {"CTS set, other type", 0x10, FT_DEVICE_232R, true, 0x0100, 3000000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture's backend is shared by all the cases, so each case starts from an empty record.
    backend->calls.clear();
    backend->modemStatus = c.modemStatus;
    backend->deviceType = c.type;
    {
      // The inner scope destroys the connection before the check below it, which then sees only
      // the destructor's calls.
      TKVL5140Connection connection;
      EXPECT_TRUE(connection.Open());
      EXPECT_EQ(Calls(*backend), SetUpCalls(c.cts, c.flow, c.baud));
      EXPECT_EQ(backend->calls.front().text, "KVL-5140 Vibration Analyzer");
      EXPECT_TRUE(connection.Opened);
      EXPECT_EQ(connection.Handle, kScriptedHandle);
      EXPECT_NE(connection.RxMutex, nullptr);
      // Clearing here leaves the record holding only what the destructor does.
      backend->calls.clear();
    }
    // Destroying an opened connection closes the device, and only that.
    EXPECT_EQ(backend->CallNames(), std::vector<std::string>{"FT_Close"});
  }
}

// Fails each set-up call in turn with FT_IO_ERROR. The expected record is the full CTS-set
// sequence cut after the failing call, plus FT_Close unless FT_OpenEx itself failed. For example,
// failing FT_SetTimeouts expects FT_OpenEx, FT_ResetDevice, FT_SetLatencyTimer,
// FT_SetUSBParameters, FT_SetTimeouts, FT_Close. A failed FT_OpenEx reports "FT_Open failed".
TEST_F(OpenTest, EachFailingSetUpCallGivesItsTextAndCleansUp) {
  const std::pair<const char *, const char *> cases[] = {
      {"FT_OpenEx", "FT_Open failed"},
      {"FT_ResetDevice", "FT_ResetDevice failed"},
      {"FT_SetLatencyTimer", "FT_SetLatencyTimer failed"},
      {"FT_SetUSBParameters", "FT_SetUSBParameters failed"},
      {"FT_SetTimeouts", "FT_SetTimeouts failed"},
      {"FT_SetDataCharacteristics", "FT_SetDataCharacteristics failed"},
      {"FT_GetModemStatus", "FT_GetModemStatus failed"},
      {"FT_GetDeviceInfo", "FT_GetDeviceInfo failed"},
      {"FT_SetFlowControl", "FT_SetFlowControl failed"},
      {"FT_SetBaudRate", "FT_SetBaudRate failed"},
      {"FT_Purge", "FT_Purge failed"},
  };
  for (const auto &[call, text] : cases) {
    SCOPED_TRACE(call);
    ScopedScriptedBackend device; // a fresh script for each case
    device->modemStatus = FT_MODEM_STATUS_CTS; // so that FT_GetDeviceInfo is called
    device->Fail(call, FT_IO_ERROR);
    {
      TKVL5140Connection connection;
      try {
        connection.Open();
        // ADD_FAILURE rather than FAIL, because FAIL would return from the whole test and skip the
        // checks and the remaining cases.
        ADD_FAILURE() << "Open did not throw";
      } catch (const TKVL5140ConnError &error) {
        EXPECT_EQ(error, text);
      }
      // The failing call is the last set-up call made; the device is closed unless it never opened.
      std::vector<std::string> expected;
      // Only the names are used here, so the flow and rate arguments make no difference.
      for (const Call &c : SetUpCalls(true, 0x0100, 3000000)) {
        expected.push_back(c.name);
        if (c.name == call)
          break;
      }
      if (std::string(call) != "FT_OpenEx")
        expected.push_back("FT_Close");
      EXPECT_EQ(device->CallNames(), expected);
      // After a failed open the connection is back in its unopened state: no handle, no mutex,
      // idle evaluator.
      EXPECT_FALSE(device->open);
      EXPECT_FALSE(connection.Opened);
      EXPECT_EQ(connection.RxMutex, nullptr);
      EXPECT_EQ(connection.Handle, nullptr);
      EXPECT_TRUE(connection.IsIdle());
      device->calls.clear();
    }
    // Destroying a connection whose Open failed calls no driver function.
    EXPECT_TRUE(device->calls.empty());
  }
}

// Opening an already opened connection succeeds without touching the driver.
TEST_F(OpenTest, ASecondOpenCallsNothing) {
  TKVL5140Connection connection;
  ASSERT_TRUE(connection.Open());
  backend->calls.clear();
  EXPECT_TRUE(connection.Open());
  EXPECT_TRUE(backend->calls.empty());
}

// The constructor makes no driver calls. TxPacket points at the start of TxBuffer, and both
// buffers hold kPacketBufferSize zero bytes.
TEST_F(OpenTest, ANewConnectionIsIdleWithZeroedBuffers) {
  TKVL5140Connection connection;
  EXPECT_TRUE(backend->calls.empty());
  EXPECT_FALSE(connection.Opened);
  EXPECT_TRUE(connection.IsIdle());
  EXPECT_EQ(connection.TxState, &TKVL5140Connection::tx_stt_Idle);
  EXPECT_EQ(static_cast<void *>(connection.TxPacket), static_cast<void *>(connection.TxBuffer.get()));
  EXPECT_EQ(connection.LogFile, nullptr);
  EXPECT_EQ(connection.DumpFile, nullptr);
  EXPECT_EQ(connection.Buffer, nullptr);
  const std::vector<std::uint8_t> zeros(kPacketBufferSize, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(connection.TxBuffer.get(), connection.TxBuffer.get() + kPacketBufferSize), zeros);
  EXPECT_EQ(std::vector<std::uint8_t>(connection.RxBuffer.get(), connection.RxBuffer.get() + kPacketBufferSize), zeros);
}

// The smallest buffer that Bind accepts: every read, write and size query gives 0.
class NullBuffer : public TBasicTransBuffer {
public:
  std::int32_t Read(std::uint8_t *, std::int32_t) override { return 0; }
  std::int32_t Write(const std::uint8_t *, std::int32_t) override { return 0; }
  std::uint32_t GetPosition() override { return 0; }
  void SetPosition(std::int32_t) override {}
  std::uint32_t GetSize() override { return 0; }
};

// Runs without the scripted fixture. The second Bind throws, and the first buffer stays bound.
TEST(Bind, ASecondBindThrowsAndKeepsTheFirstBuffer) {
  TKVL5140Connection connection;
  NullBuffer first, second;
  connection.Bind(&first);
  try {
    connection.Bind(&second);
    FAIL() << "no TKVL5140ConnError";
  } catch (const TKVL5140ConnError &error) {
    EXPECT_EQ(error, "Connection already binded");
  }
  EXPECT_EQ(connection.Buffer, &first);
}

// SizeOf goes through std::filesystem::file_size, which throws if the file does not exist.
class SetLoggingTest : public OpenedConnectionTest {
protected:
  static std::uintmax_t SizeOf(const char *file) { return std::filesystem::file_size(file); }
  ScratchWorkingDirectory directory;
};

// Opening the trace again truncates log_file.txt to zero. SetLogging(false, false) closes it, and
// a later answered IDENT transaction adds nothing to the file.
TEST_F(SetLoggingTest, ASecondCallEmptiesTheTraceAndFalseFalseTracesNothing) {
  ASSERT_TRUE(connection.SetLogging(true, false));
  ASSERT_NE(connection.LogFile, nullptr);
  EXPECT_EQ(connection.DumpFile, nullptr);
  std::fputs("first trace\n", connection.LogFile);
  std::fflush(connection.LogFile);
  ASSERT_GT(SizeOf("log_file.txt"), 0u);

  ASSERT_TRUE(connection.SetLogging(true, false));
  EXPECT_EQ(SizeOf("log_file.txt"), 0u);

  EXPECT_TRUE(connection.SetLogging(false, false));
  EXPECT_EQ(connection.LogFile, nullptr);
  connection.TxPacket->CMD = IDENT;
  backend->ReplyAnswer(IDENT, 0, {});
  EXPECT_EQ(connection.Transact(0), 0);
  EXPECT_EQ(SizeOf("log_file.txt"), 0u);
}

TEST_F(SetLoggingTest, DumpOpensTxDumpInTheWorkingDirectory) {
  ASSERT_TRUE(connection.SetLogging(false, true));
  EXPECT_EQ(connection.LogFile, nullptr);
  ASSERT_NE(connection.DumpFile, nullptr);
  EXPECT_TRUE(std::filesystem::is_regular_file("tx_dump"));
  EXPECT_FALSE(std::filesystem::exists("log_file.txt"));
}

// A directory named tx_dump makes the dump file impossible to create; SetLogging then returns
// false with the already opened trace closed as well.
TEST_F(SetLoggingTest, AnUncreatableDumpReturnsFalseWithTheTraceClosed) {
  ASSERT_EQ(mkdir("tx_dump", 0700), 0);
  EXPECT_FALSE(connection.SetLogging(true, true));
  EXPECT_EQ(connection.LogFile, nullptr);
  EXPECT_EQ(connection.DumpFile, nullptr);
}

// The same for the trace: a directory named log_file.txt blocks it, and neither file stays open.
TEST_F(SetLoggingTest, AnUncreatableTraceReturnsFalse) {
  ASSERT_EQ(mkdir("log_file.txt", 0700), 0);
  EXPECT_FALSE(connection.SetLogging(true, true));
  EXPECT_EQ(connection.LogFile, nullptr);
  EXPECT_EQ(connection.DumpFile, nullptr);
}

} // namespace
} // namespace kvl::test
