// Drives a started transfer as the application does: a second thread steps
// the connection until it is idle while the calling thread polls Done and
// calls CheckError, which throws a stored error on the calling thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "link/connection.h"
#include "link/errors.h"
#include "platform/resources.h"

namespace kvl::sim::test {

struct TransferOutcome {
  bool done = false;
  std::string error;        // thrown by CheckError on the polling thread
  std::string stepperError; // thrown out of Step (a driver failure)
};

inline TransferOutcome DriveTransfer(TKVL5140Connection &connection) {
  TransferOutcome outcome;
  std::atomic<bool> stepperEnded{false};
  std::thread stepper([&] {
    try {
      do
        connection.Step();
      while (!connection.IsIdle());
    } catch (const TKVL5140ConnError &e) {
      outcome.stepperError = e;
    }
    stepperEnded = true;
  });
  for (;;) {
    // Read before CheckError: a stepper that has ended has stored all it will.
    const bool ended = stepperEnded;
    try {
      connection.CheckError();
    } catch (const TKVL5140ConnError &e) {
      outcome.error = e;
      break;
    }
    if (connection.Done || ended) {
      outcome.done = connection.Done;
      break;
    }
    std::this_thread::yield();
  }
  stepper.join();
  return outcome;
}

// Writes the bound buffer to the device file fileType and reads it back
// through the buffer, each transfer driven to its end; wrap the call in
// ASSERT_NO_FATAL_FAILURE.
inline void WriteAndReadBack(TKVL5140Connection &connection, std::uint32_t fileType) {
  std::string err;
  ASSERT_GT(connection.StartWriteRequest(fileType, err), 0) << err;
  const TransferOutcome written = DriveTransfer(connection);
  ASSERT_TRUE(written.done) << written.error << written.stepperError;
  ASSERT_EQ(connection.StartReadRequest(fileType, err), 0) << err;
  const TransferOutcome verified = DriveTransfer(connection);
  ASSERT_TRUE(verified.done) << verified.error << verified.stepperError;
}

// The console's bytes after "REST", one read of one byte at a time as the
// probe reads them, up to the next prompt (or until a read brings nothing).
inline std::string ReadConsoleUpToPrompt(TKVL5140Connection &connection) {
  std::string text;
  char c = 0;
  DWORD got = 0;
  while (!text.ends_with("root:~> ") && FT_Read(connection.Handle, &c, 1, &got) == FT_OK && got == 1)
    text.push_back(c);
  return text;
}

// The search's road against the default simulated collector: both
// identification blocks, "REST", the console up to its prompt, the stepping
// query and its answer, then "Test" back to packets.
inline void ExpectIdentificationAndConsole(TKVL5140Connection &connection) {
  connection.ReadDevInfo();
  connection.ReadGinf();
  EXPECT_STREQ(connection.ModelText(), "KVL-5140");
  EXPECT_STREQ(connection.SerialText(), "51400123");
  EXPECT_STREQ(connection.CollectorVersionText(), "2.3");
  EXPECT_STREQ(connection.FirmwareVersionText(), "2.1.7");
  EXPECT_EQ(connection.FirmwareMajor(), 2);
  connection.SendRest();

  EXPECT_NE(ReadConsoleUpToPrompt(connection).find("KVL-5140 console"), std::string::npos);
  const std::string query = "cat /proc/cpuinfo | grep stepping\n";
  DWORD written = 0;
  ASSERT_EQ(FT_Write(connection.Handle, query.data(), static_cast<DWORD>(query.size()), &written), FT_OK);
  EXPECT_EQ(ReadConsoleUpToPrompt(connection), "cat /proc/cpuinfo | grep stepping\r\nstepping\t: 5\r\nroot:~> ");
  ASSERT_EQ(FT_Write(connection.Handle, "Test\n", 5, &written), FT_OK);
}

// The boot image the build embedded, as the buffer sees it.
inline std::vector<std::uint8_t> BootImageBytes() {
  const resources::ResourceInfo info = resources::FindResource("KVL5140", "LOADBIN");
  if (!info)
    return {};
  const auto *data = static_cast<const std::uint8_t *>(resources::LockResource(resources::LoadResource(info)));
  return std::vector<std::uint8_t>(data, data + resources::SizeofResource(info));
}

} // namespace kvl::sim::test
