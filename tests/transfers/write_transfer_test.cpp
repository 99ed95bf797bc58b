// The write transfer over the scripted backend: block patterns, the write
// request's answers, the acknowledgements while writing, the dump file and
// a start whose answer never came.
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/errors.h"
#include "link/packet.h"
#include "resources/embedded_resources.h"
#include "tests/transfers/transfer_fixture.h"

namespace kvl::test {
namespace {

using ::testing::ElementsAre;
using timing::Milliseconds;

// The file type every write here requests; its write request carries kSwapName, the NUL-terminated
// name, as its data.
constexpr std::uint32_t kSwap = 5;
const Bytes kSwapName{'s', 'w', 'a', 'p', 0};

class WriteTransferTest : public LinkTest {
protected:
  // Starts the write of "swap" and steps it to its end; gives the start's result.
  std::int32_t WriteAll() {
    // Filled in advance so the check sees a successful start clear it.
    std::string err = "left over";
    const std::int32_t result = link.StartWriteRequest(kSwap, err);
    EXPECT_EQ(err, "");
    RunToIdle();
    return result;
  }
  // Checks that the DATA requests carried the image in blocks of the given sizes, numbered from 1.
  void ExpectBlocks(const Bytes &image, const std::vector<std::size_t> &sizes) {
    // Bytes first, then the numbering: block i must carry number i + 1.
    ExpectBlockBytes(image, sizes);
    const std::vector<SentRequest> blocks = device.DataRequests();
    for (std::size_t i = 0; i < blocks.size(); ++i)
      EXPECT_EQ(blocks[i].BlockNumber(), i + 1) << "block " << i + 1;
  }
  // The same, whatever the block numbers.
  void ExpectBlockBytes(const Bytes &image, const std::vector<std::size_t> &sizes) {
    const std::vector<SentRequest> blocks = device.DataRequests();
    // An ASSERT here returns only from this helper; the caller's later checks still run.
    ASSERT_EQ(blocks.size(), sizes.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      SCOPED_TRACE("block " + std::to_string(i + 1));
      EXPECT_TRUE(blocks[i].wellFormed);
      // Each DATA payload is a four-byte block number followed by file bytes, so a size of 0 means
      // the four-byte empty end block.
      ASSERT_EQ(blocks[i].data.size(), sizes[i] + 4);
      EXPECT_TRUE(std::equal(blocks[i].data.begin() + 4, blocks[i].data.end(),
                             image.begin() + static_cast<std::ptrdiff_t>(offset)));
      offset += sizes[i];
    }
    EXPECT_EQ(offset, image.size());
  }
};

struct PatternCase {
  std::size_t size;
  std::vector<std::size_t> blocks;
};

class WritePatternTest : public WriteTransferTest, public ::testing::WithParamInterface<PatternCase> {};

TEST_P(WritePatternTest, SendsTheBufferInFullBlocksThenTheRestThenAnEmptyBlock) {
  const TestImage image(PatternBytes(GetParam().size));
  TResReadTransBuffer buffer(image.Name(), TestImage::kType);
  link.Bind(&buffer);

  // The start returns the buffer's size, and after the last block the buffer's position stands at
  // that size.
  EXPECT_EQ(WriteAll(), static_cast<std::int32_t>(GetParam().size));

  ASSERT_FALSE(device.requests.empty());
  EXPECT_EQ(device.requests[0].cmd, WRQ);
  EXPECT_EQ(device.requests[0].data, kSwapName);
  ExpectBlocks(image.bytes(), GetParam().blocks);
  EXPECT_TRUE(link.Done);
  EXPECT_FALSE(link.ErrorFlag);
  EXPECT_EQ(buffer.GetPosition(), GetParam().size);
  // The request pauses for the device; the steps do not.
  EXPECT_THAT(Sleeps(), ElementsAre(Milliseconds(200)));
}

// A full block holds 32748 file bytes. 32748 bytes give one full block and the empty end block;
// 32749 add a 1-byte block before the end block.
INSTANTIATE_TEST_SUITE_P(Sizes, WritePatternTest,
                         ::testing::Values(PatternCase{32748, {32748, 0}}, PatternCase{32749, {32748, 1, 0}},
                                           PatternCase{1, {1, 0}}));

// 79 full blocks of 32748 bytes make 2587092, and the rest of 11272 brings this to 2598364. Block
// 80 is the partial block and block 81 is empty.
TEST_F(WriteTransferTest, BootImageGoesOutAs79FullBlocksARestOf11272AndAnEmptyBlock81) {
  resources::RegisterEmbeddedResources();
  TResReadTransBuffer buffer("KVL5140", "LOADBIN");
  ASSERT_EQ(buffer.GetSize(), 2598364u);
  link.Bind(&buffer);

  EXPECT_EQ(WriteAll(), 2598364);

  std::vector<std::size_t> sizes(79, kFileBytesPerBlock);
  sizes.push_back(11272);
  sizes.push_back(0);
  Bytes image(buffer.GetSize());
  // The transfer left the buffer at its end, so it is rewound before the expected bytes are read.
  buffer.SetPosition(0);
  ASSERT_EQ(buffer.Read(image.data(), static_cast<std::int32_t>(image.size())), 2598364);
  ExpectBlocks(image, sizes);
  EXPECT_EQ(device.DataRequests().back().BlockNumber(), 81u);
  EXPECT_TRUE(link.Done);
}

// A zero-size buffer makes the start return 0 and clear err. Unlike the refusals, it still writes
// nothing and leaves the flags and text as they were.
TEST_F(WriteTransferTest, EmptyBufferSendsNothingAndChangesNothing) {
  EmptyBuffer buffer;
  link.Bind(&buffer);
  link.Done = true;
  link.ErrorFlag = true;
  link.ErrorText = "earlier";

  std::string err = "left over";
  EXPECT_EQ(link.StartWriteRequest(kSwap, err), 0);

  EXPECT_EQ(err, "");
  EXPECT_EQ(backend->CountOf("FT_Write"), 0);
  EXPECT_EQ(buffer.setPositionCalls, 0);
  EXPECT_TRUE(link.IsIdle());
  EXPECT_TRUE(link.Done);
  EXPECT_TRUE(link.ErrorFlag);
  EXPECT_EQ(link.ErrorText, "earlier");
  ExpectLockFree(link);
}

TEST_F(WriteTransferTest, TenUnexpectedAnswersArePassedOverAndTheEleventhIsStored) {
  const TestImage image(PatternBytes(100));
  TResReadTransBuffer buffer(image.Name(), TestImage::kType);
  link.Bind(&buffer);
  // Every request gets a DATA answer, which the write request's state does not accept.
  device.script = [&](const SentRequest &request, std::size_t) {
    device.Answer(request.cmd, DATA, DataBlock(1, {1, 2, 3}));
    return true;
  };

  std::string err;
  ASSERT_EQ(link.StartWriteRequest(kSwap, err), 100);
  // The start already took one answer, and nine steps bring the count to ten, all passed over. The
  // link therefore still waits in rx_stt_WRQ with no error.
  for (int step = 0; step < 9; ++step)
    link.Step();
  EXPECT_EQ(link.RxState.load(), &TKVL5140Connection::rx_stt_WRQ);
  EXPECT_FALSE(link.ErrorFlag);

  link.Step(); // the eleventh answer
  EXPECT_TRUE(link.IsIdle());
  EXPECT_TRUE(link.ErrorFlag);
  EXPECT_EQ(link.ErrorText, "Received packet with invalid confirm code = 0x34");
  EXPECT_FALSE(link.Done);
  // While it waited, every step sent the write request again as first sent.
  const auto writes = backend->Writes();
  // One write from the start plus one for each of the ten steps.
  ASSERT_EQ(writes.size(), 11u);
  for (const auto &write : writes)
    EXPECT_EQ(write, writes[0]);
}

// A reply the device gives in place of its normal acknowledgement, and the error text that reply
// must leave.
struct AnswerCase {
  const char *name;
  bool whileWriting; // the answer goes to the first DATA block, else to the write request
  std::uint8_t ans;
  Bytes data;
  std::string stored;
};

class WriteAnswerTest : public WriteTransferTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(WriteAnswerTest, StoresTheErrorAndLeavesTheLinkIdle) {
  const AnswerCase &c = GetParam();
  const TestImage image(PatternBytes(100));
  TResReadTransBuffer buffer(image.Name(), TestImage::kType);
  link.Bind(&buffer);
  // Only the request of the chosen phase gets the scripted reply. The other falls to the default
  // answers, so write-phase cases first pass the write request.
  device.script = [&](const SentRequest &request, std::size_t) {
    if ((request.cmd == DATA) != c.whileWriting)
      return false;
    device.Answer(request.cmd, c.ans, c.data);
    return true;
  };
  // Bytes, and a NUL, that an unbounded read of the answer would run into.
  std::memset(link.RxBuffer.get(), 'X', kPacketBufferSize);
  // The NUL at 64 ends the X run, so a read that ignores the data length would show X's instead of
  // the exact short text.
  link.RxBuffer[64] = 0;

  std::string err;
  ASSERT_EQ(link.StartWriteRequest(kSwap, err), 100);
  // In write-phase cases the start ends once the write request is acknowledged; one step sends
  // block 1 and takes its scripted answer.
  if (c.whileWriting)
    link.Step();

  EXPECT_TRUE(link.IsIdle());
  EXPECT_TRUE(link.ErrorFlag);
  EXPECT_FALSE(link.Done);
  EXPECT_EQ(link.ErrorText, c.stored);
  EXPECT_EQ(CheckErrorText(link), c.stored);
}

const char *const kBadLength = "The length of received packet is invalid";

// ACK data of eight bytes or none is a bad length in both phases, and an acknowledgement of block
// 3 cannot start the write. An ERROR answer's text stops at the first NUL or at the data's end,
// and no data gives empty text. DATA and 0xA7 while writing are reported by their hex code.
INSTANTIATE_TEST_SUITE_P(
    Answers, WriteAnswerTest,
    ::testing::Values(
        AnswerCase{"RequestAckWithEightBytes", false, ACK, Bytes(8, 0), kBadLength},
        AnswerCase{"RequestAckWithoutData", false, ACK, {}, kBadLength},
        AnswerCase{"RequestAckOfBlock3", false, ACK, Le32(3), "Attempt to initialize transfer from non-zero block"},
        AnswerCase{"RequestError", false, ERROR, {'n', 'o', ' ', 'f', 'i', 'l', 'e', 0, 'z'}, "no file"},
        AnswerCase{"RequestErrorWithoutData", false, ERROR, {}, ""},
        AnswerCase{"RequestErrorWithoutNul", false, ERROR, {'f', 'u', 'l', 'l'}, "full"},
        AnswerCase{"BlockAckWithEightBytes", true, ACK, Bytes(8, 0), kBadLength},
        AnswerCase{"BlockAckWithoutData", true, ACK, {}, kBadLength},
        AnswerCase{"BlockDataCode", true, DATA, Le32(1), "Received packet with invalid confirm code = 0x34"},
        AnswerCase{"BlockUnknownCode", true, 0xA7, Le32(1), "Received packet with invalid confirm code = 0xa7"},
        AnswerCase{"BlockError", true, ERROR, {'b', 'a', 'd', 0}, "bad"},
        AnswerCase{"BlockErrorWithoutData", true, ERROR, {}, ""},
        AnswerCase{"BlockErrorWithoutNul", true, ERROR, {'b', 'a', 'd'}, "bad"}),
    CaseName{});

TEST_F(WriteTransferTest, RepeatedAckSendsTheSameBlockAgainAndTheDumpHoldsEachBlockOnce) {
  const TestImage image(PatternBytes(2 * kFileBytesPerBlock + 10));
  TResReadTransBuffer buffer(image.Name(), TestImage::kType);
  link.Bind(&buffer);
  ASSERT_TRUE(link.SetLogging(true, true));
  int blockTwoSeen = 0;
  // The first DATA of block 2 gets a second ACK of block 1; the link must send block 2 again
  // instead of moving on.
  device.script = [&](const SentRequest &request, std::size_t) {
    if (request.cmd == DATA && request.BlockNumber() == 2 && blockTwoSeen++ == 0) {
      device.Answer(DATA, ACK, Le32(1)); // block 1 acknowledged a second time
      return true;
    }
    // A DATA request of four bytes is the empty end block, and its ACK with number 77 is accepted.
    if (request.cmd == DATA && request.data.size() == 4) {
      device.Answer(DATA, ACK, Le32(77)); // the empty block ends it whatever the number
      return true;
    }
    return false;
  };

  // The result is left unchecked; the block list, dump and log below show the outcome.
  WriteAll();
  ASSERT_TRUE(link.SetLogging(false, false)); // closes both files

  const std::vector<SentRequest> blocks = device.DataRequests();
  // Blocks 1, 2, 2 again, 3 with 10 bytes and the empty block 4 make five.
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_EQ(blocks[1].BlockNumber(), 2u);
  EXPECT_EQ(blocks[2].data, blocks[1].data); // the same block, the same bytes
  EXPECT_TRUE(link.Done);
  EXPECT_FALSE(link.ErrorFlag);
  const std::string dump = ReadTextFile("tx_dump");
  // The dump equals the image exactly, so the repeated block 2 was written to it only once.
  EXPECT_EQ(dump, std::string(image.bytes().begin(), image.bytes().end()));

  const std::string log = ReadTextFile("log_file.txt");
  EXPECT_THAT(log, ::testing::HasSubstr("rx_stt_WRQ: ANS(0x35)\n"));
  // DLEN is the four-byte number plus the file bytes: 32752 for a full block and 4 for the empty
  // one.
  EXPECT_THAT(log, ::testing::HasSubstr("tx_stt_Write: CMD(0x34) BLK(1)\tDLEN(32752) \n"
                                        "CMD Code=52 Len=32752\n"
                                        "rx_stt_Write: ANS(0x35) BLK(1)\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("tx_stt_Write: CMD(0x34) BLK(2)\tDLEN(32752) \n"
                                        "CMD Code=52 Len=32752\n"
                                        "rx_stt_Write: ANS(0x35) BLK(1)\n"
                                        "tx_stt_Write: CMD(0x34) BLK(2)\tDLEN(32752) \n"));
  EXPECT_THAT(log, ::testing::HasSubstr("tx_stt_Write: CMD(0x34) BLK(4)\tDLEN(4) \n"
                                        "CMD Code=52 Len=4\n"
                                        "rx_stt_Write: ANS(0x35) BLK(77)\n"));
}

// After the largest block number comes 1: 0 belongs to the write request.
TEST_F(WriteTransferTest, BlockNumberAfterTheLargestIsOneNotZero) {
  const TestImage image(PatternBytes(2 * kFileBytesPerBlock + 10));
  TResReadTransBuffer buffer(image.Name(), TestImage::kType);
  link.Bind(&buffer);
  std::string err;
  ASSERT_EQ(link.StartWriteRequest(kSwap, err), static_cast<std::int32_t>(image.bytes().size()));
  ASSERT_EQ(link.RxState.load(), &TKVL5140Connection::rx_stt_Write);
  // Set after the write request is acknowledged but before any block goes out, so the first DATA
  // carries 0xFFFFFFFF and the next number wraps past 0 to 1.
  link.Block = 0xFFFFFFFF;

  RunToIdle();

  std::vector<std::uint32_t> numbers;
  for (const SentRequest &block : device.DataRequests())
    numbers.push_back(block.BlockNumber());
  EXPECT_THAT(numbers, ElementsAre(0xFFFFFFFFu, 1u, 2u, 3u));
  ExpectBlockBytes(image.bytes(), {kFileBytesPerBlock, kFileBytesPerBlock, 10, 0});
  EXPECT_TRUE(link.Done);
  EXPECT_FALSE(link.ErrorFlag);
  // The empty end block was number 3, so the counter stands at 4.
  EXPECT_EQ(link.Block, 4u);
}

TEST_F(WriteTransferTest, StaleAnswerIsNotEvaluatedAndTheStepsSendTheRequestAgain) {
  const TestImage image(PatternBytes(10));
  TResReadTransBuffer buffer(image.Name(), TestImage::kType);
  link.Bind(&buffer);
  // What an earlier exchange left: an acknowledgement of block 0.
  link.RxHeader.CMD = WRQ;
  link.RxHeader.ANS = ACK;
  link.RxHeader.DLEN = 4;
  std::memset(link.RxBuffer.get(), 0, 4);
  device.script = [](const SentRequest &, std::size_t index) { return index == 0; }; // silent once

  std::string err;
  // The start sends the write request, gets no answer and does not treat the leftover header as an
  // acknowledgement.
  EXPECT_EQ(link.StartWriteRequest(kSwap, err), 10);

  EXPECT_EQ(link.RxState.load(), &TKVL5140Connection::rx_stt_WRQ);
  EXPECT_EQ(link.TxState, &TKVL5140Connection::tx_stt_Idle);
  EXPECT_FALSE(link.ErrorFlag);
  EXPECT_EQ(link.WaitCount, 1); // a failed receive does not count

  link.Step(); // the worker's step sends the request again
  EXPECT_EQ(link.RxState.load(), &TKVL5140Connection::rx_stt_Write);
  const auto writes = backend->Writes();
  ASSERT_EQ(writes.size(), 2u);
  // The resend matches the first write request byte for byte.
  EXPECT_EQ(writes[1], writes[0]);
  EXPECT_TRUE(ParseRequest(writes[1]).wellFormed);

  RunToIdle();
  EXPECT_TRUE(link.Done);
  ExpectBlocks(image.bytes(), {10, 0});
}

TEST_F(WriteTransferTest, DriverFailureLeavesTheStartAndFreesTheLock) {
  const TestImage image(PatternBytes(10));
  TResReadTransBuffer buffer(image.Name(), TestImage::kType);
  link.Bind(&buffer);
  // Every FT_Write call now fails with FT_IO_ERROR, so the start's first write fails.
  backend->Fail("FT_Write", FT_IO_ERROR);

  std::string err;
  // The start must throw; if it returns, the test fails.
  try {
    link.StartWriteRequest(kSwap, err);
    ADD_FAILURE() << "no error thrown";
  } catch (const TKVL5140ConnError &e) {
    EXPECT_EQ(std::string(e), "Error while writing into FTDI file code4");
  }
  // The throw must not leave the connection locked, and the receive state stays at rx_stt_WRQ,
  // where the start set it.
  ExpectLockFree(link);
  EXPECT_EQ(link.RxState.load(), &TKVL5140Connection::rx_stt_WRQ);
}

} // namespace
} // namespace kvl::test
