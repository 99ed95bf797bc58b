#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "link/errors.h"
#include "tests/connection/fixtures.h"
#include "tests/support/check_error_text.h"

namespace kvl::test {
namespace {

using StateFrameTest = OpenedConnectionTest;

TEST(StateFrameNew, ANewConnectionIsIdle) {
  TKVL5140Connection connection;
  EXPECT_TRUE(connection.IsIdle());
  EXPECT_FALSE(connection.ErrorFlag);
  EXPECT_FALSE(connection.Done);
}

TEST_F(StateFrameTest, CheckErrorReturnsAtOnceWithoutAnError) {
  EXPECT_NO_THROW(connection.CheckError());
  EXPECT_TRUE(backend->calls.empty());
}

TEST_F(StateFrameTest, AStoredErrorIsThrownOnEveryCall) {
  connection.RxState = &TKVL5140Connection::rx_stt_WRQ; // as while a write request waits
  connection.SetError("device says no");
  EXPECT_TRUE(connection.IsIdle());
  EXPECT_EQ(connection.TxState, &TKVL5140Connection::tx_stt_Idle);
  EXPECT_FALSE(connection.Done);
  EXPECT_EQ(CheckErrorText(connection), "device says no");
  EXPECT_EQ(CheckErrorText(connection), "device says no");
  EXPECT_TRUE(connection.ErrorFlag);
}

TEST_F(StateFrameTest, SetErrorDuringWritingEndsTheTransferWithoutDone) {
  connection.RxState = &TKVL5140Connection::rx_stt_Write;
  connection.TxState = &TKVL5140Connection::tx_stt_Write;
  ASSERT_FALSE(connection.IsIdle());
  connection.SetError("broken");
  EXPECT_TRUE(connection.IsIdle());
  EXPECT_EQ(connection.TxState, &TKVL5140Connection::tx_stt_Idle);
  EXPECT_FALSE(connection.Done);
}

TEST_F(StateFrameTest, IsIdleLooksAtTheEvaluatorAlone) {
  connection.TxState = &TKVL5140Connection::tx_stt_Write;
  EXPECT_TRUE(connection.IsIdle());
  connection.SetIdle();
  connection.RxState = &TKVL5140Connection::rx_stt_Read;
  EXPECT_FALSE(connection.IsIdle());
}

TEST_F(StateFrameTest, AStepWithoutAGoodAnswerChangesNothing) {
  // A write request waiting for its acknowledgement, with a stale error text.
  connection.RxState = &TKVL5140Connection::rx_stt_WRQ;
  connection.ErrorText = "earlier";
  for (int result : {-1, -5, -9}) {
    SCOPED_TRACE(result);
    if (result == -5)
      backend->ReplyAnswer(DATA, ACK, {1, 0, 0, 0});
    if (result == -9)
      backend->Reply({0x69, 0x58, IDENT, ACK, 5, 0, 0, 0, 0, 0, 0x85, 0x96, 1, 2, 3, 4, 5});
    connection.TxPacket->CMD = IDENT;
    EXPECT_EQ(connection.Step(), 0);
    EXPECT_EQ(connection.RxState.load(), &TKVL5140Connection::rx_stt_WRQ);
    EXPECT_EQ(connection.TxState, &TKVL5140Connection::tx_stt_Idle);
    EXPECT_FALSE(connection.ErrorFlag);
    EXPECT_EQ(connection.ErrorText, "earlier");
    EXPECT_FALSE(connection.Done);
  }
  EXPECT_EQ(backend->CountOf("FT_Write"), 3);
}

// A request that has ended is never sent again: in Idle a step exchanges
// nothing, whatever the transmit buffer still holds; while a write request
// waits, each step sends it again.
TEST_F(StateFrameTest, AStepInIdleExchangesNothing) {
  connection.TxPacket->CMD = WRQ;
  std::memcpy(connection.TxBuffer.get() + kPacketHeaderSize, "swap", 5);
  connection.TxPacket->DLEN = connection.TxCount = 5;
  backend->ReplyAnswer(WRQ, ACK, {0, 0, 0, 0});
  ASSERT_EQ(connection.Transact(0), 0); // the request has gone out once and is answered
  backend->calls.clear();
  for (int step = 0; step < 3; ++step)
    EXPECT_EQ(connection.Step(), 0);
  EXPECT_TRUE(backend->calls.empty());
  EXPECT_TRUE(connection.IsIdle());

  connection.RxState = &TKVL5140Connection::rx_stt_WRQ; // waiting for its acknowledgement
  connection.Step();
  ASSERT_EQ(backend->Writes().size(), 1u);
  EXPECT_EQ(backend->Writes()[0].size(), 12u + 5 + 4);
  EXPECT_EQ(backend->Writes()[0][2], WRQ);
}

TEST_F(StateFrameTest, AStepWhoseExchangeThrowsReleasesTheLock) {
  connection.RxState = &TKVL5140Connection::rx_stt_WRQ;
  backend->Fail("FT_Write", FT_IO_ERROR);
  try {
    connection.Step();
    FAIL() << "no TKVL5140ConnError";
  } catch (const TKVL5140ConnError &error) {
    EXPECT_EQ(error, "Error while writing into FTDI file code4");
  }
  EXPECT_EQ(connection.RxState.load(), &TKVL5140Connection::rx_stt_WRQ);
  // The lock is free: the window's thread gets it (this would hang otherwise).
  std::thread gui([&] { EXPECT_NO_THROW(connection.CheckError()); });
  gui.join();
}

// The worker steps while the window's thread polls; run under the thread sanitizer.
TEST_F(StateFrameTest, StepAndCheckErrorOnTwoThreads) {
  constexpr int kSteps = 200;
  // A write request waiting on a silent device: every step exchanges.
  connection.RxState = &TKVL5140Connection::rx_stt_WRQ;
  connection.TxPacket->CMD = WRQ;
  connection.TxPacket->DLEN = connection.TxCount = 0;
  std::atomic<bool> stepping{true};
  std::thread worker([&] {
    for (int i = 0; i < kSteps; ++i) {
      connection.Step();
      (void)connection.IsIdle();
    }
    stepping = false;
  });
  while (stepping) {
    EXPECT_NO_THROW(connection.CheckError());
    (void)connection.IsIdle();
    (void)connection.Done.load();
  }
  worker.join();
  EXPECT_EQ(backend->CountOf("FT_Write"), kSteps);
}

} // namespace
} // namespace kvl::test
