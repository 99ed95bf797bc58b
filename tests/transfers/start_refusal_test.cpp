// Starts that cannot go ahead, for both request starters: the busy test comes
// first, then the file type, then the bound buffer; a refusal sends nothing,
// changes nothing and frees the lock.
#include <gtest/gtest.h>

#include "tests/transfers/transfer_fixture.h"

namespace kvl::test {
namespace {

// Which of the two request starters a case calls.
enum class Start { kWrite, kRead };

// One row of the refusal table: the starter, whether the link is mid-transfer, whether a buffer is
// bound, the file type passed, and the return value and error text the start must give.
struct RefusalCase {
  const char *name;
  Start start;
  bool busy;
  bool bound;
  std::uint32_t fileType;
  std::int32_t result;
  std::string err;
};

class StartRefusalTest : public LinkTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(StartRefusalTest, RefusesWithItsTextAndSendsNothing) {
  const RefusalCase &c = GetParam();
  EmptyBuffer buffer;
  // Unbound cases leave the connection without a buffer, so only the order of the checks decides
  // which refusal wins.
  if (c.bound)
    link.Bind(&buffer);
  // Busy is shown by parking the receive state in rx_stt_Write; rx_stt_Idle is the free link.
  const TKVL5140Connection::Handler state =
      c.busy ? &TKVL5140Connection::rx_stt_Write : &TKVL5140Connection::rx_stt_Idle;
  link.RxState = state;
  // Non-default flag, text and Done, so any reset by a refused start would show in the checks
  // below.
  link.ErrorFlag = true;
  link.ErrorText = "earlier";
  link.Done = true;

  // Filled in advance so the test sees the refusal write its own text over it.
  std::string err = "left over";
  const std::int32_t result =
      c.start == Start::kWrite ? link.StartWriteRequest(c.fileType, err) : link.StartReadRequest(c.fileType, err);

  EXPECT_EQ(result, c.result);
  EXPECT_EQ(err, c.err);
  // The fixture clears the backend's call record after Open, so any write counted here came from
  // the start.
  EXPECT_EQ(backend->CountOf("FT_Write"), 0);
  EXPECT_EQ(buffer.setPositionCalls, 0);
  EXPECT_EQ(link.RxState.load(), state);
  EXPECT_TRUE(link.ErrorFlag);
  EXPECT_EQ(link.ErrorText, "earlier");
  EXPECT_TRUE(link.Done);
  ExpectLockFree(link);
}

const std::string kWriteBusy = "Attempt to restart current transaction";
const std::string kWriteType = "Invalid type of file to be transferred";
const std::string kReadBusy = "Attempt to restart incomplete transaction";
const std::string kReadType = "Invalid type of received file";
const std::string kUnbound = "No transfer buffer is bound to the connection";

// Busy (-1) outranks a bad type (-3), which outranks an unbound buffer (-4): type 9 while busy
// gives -1, and type 6 unbound gives -3. Types 5 and 0 pass the type check and reach the unbound
// refusal.
INSTANTIATE_TEST_SUITE_P(
    Refusals, StartRefusalTest,
    ::testing::Values(RefusalCase{"WriteBusyBeforeFileType", Start::kWrite, true, true, 9, -1, kWriteBusy},
                      RefusalCase{"WriteBusyBeforeUnbound", Start::kWrite, true, false, 5, -1, kWriteBusy},
                      RefusalCase{"WriteFileType6", Start::kWrite, false, true, 6, -3, kWriteType},
                      RefusalCase{"WriteFileTypeTopBit", Start::kWrite, false, true, 0x80000000u, -3, kWriteType},
                      RefusalCase{"WriteFileTypeBeforeUnbound", Start::kWrite, false, false, 6, -3, kWriteType},
                      RefusalCase{"WriteUnbound", Start::kWrite, false, false, 5, -4, kUnbound},
                      RefusalCase{"ReadBusyBeforeFileType", Start::kRead, true, true, 9, -1, kReadBusy},
                      RefusalCase{"ReadBusyBeforeUnbound", Start::kRead, true, false, 5, -1, kReadBusy},
                      RefusalCase{"ReadFileType6", Start::kRead, false, true, 6, -3, kReadType},
                      RefusalCase{"ReadFileTypeTopBit", Start::kRead, false, true, 0xFFFFFFFFu, -3, kReadType},
                      RefusalCase{"ReadFileTypeBeforeUnbound", Start::kRead, false, false, 6, -3, kReadType},
                      RefusalCase{"ReadUnbound", Start::kRead, false, false, 0, -4, kUnbound}),
    CaseName{});

} // namespace
} // namespace kvl::test
