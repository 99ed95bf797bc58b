// The read-back over the scripted backend: the answers to the read request,
// the blocks while reading, comparison failures, files of the wrong length
// and a read request that gets no answer.
#include <cstdio>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/errors.h"
#include "link/packet.h"
#include "tests/transfers/transfer_fixture.h"

namespace kvl::test {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// The RRQ is expected to carry "swap" and a zero byte for this value.
constexpr std::uint32_t kSwap = 5;
constexpr std::uint32_t B = kFileBytesPerBlock;
const char *const kMismatch = "Verified data mismatch";
const char *const kNoSpace = "Insufficient space to write into file";
const char *const kBadLength = "The length of received packet is invalid";

class ReadTransferTest : public LinkTest {
protected:
  // Binds a buffer over image and gives the device the same bytes as its file.
  void UseImage(const Bytes &bytes) {
    // The device file equals the image, so verification passes unless a test changes device.file
    // afterwards.
    image = std::make_unique<TestImage>(bytes);
    buffer = std::make_unique<TResReadTransBuffer>(image->Name(), TestImage::kType);
    link.Bind(buffer.get());
    device.file = bytes;
  }
  std::int32_t StartRead() {
    // The preset text shows that StartReadRequest clears err on its own.
    std::string err = "left over";
    const std::int32_t result = link.StartReadRequest(kSwap, err);
    EXPECT_EQ(err, "");
    return result;
  }
  // The block numbers of the ACK requests that were written, in order.
  std::vector<std::uint32_t> Acks() const {
    std::vector<std::uint32_t> numbers;
    for (const SentRequest &request : device.requests)
      if (request.cmd == ACK)
        numbers.push_back(request.BlockNumber());
    return numbers;
  }
  void ExpectStored(const std::string &text) {
    EXPECT_TRUE(link.IsIdle());
    EXPECT_TRUE(link.ErrorFlag);
    EXPECT_FALSE(link.Done);
    EXPECT_EQ(link.ErrorText, text);
    // The stored field and CheckErrorText must agree.
    EXPECT_EQ(CheckErrorText(link), text);
  }

  std::unique_ptr<TestImage> image;
  std::unique_ptr<TResReadTransBuffer> buffer;
};

TEST_F(ReadTransferTest, WholeFileIsVerifiedAndTheEmptyEndBlockIsNotAcknowledged) {
  // 2B+5 bytes gives two full blocks, a block 3 holding 5 bytes and an empty end block 4. Blocks 1
  // to 3 are acknowledged, block 4 is not, and Block stays 3.
  UseImage(PatternBytes(2 * B + 5));
  ASSERT_TRUE(link.SetLogging(true, false));

  EXPECT_EQ(StartRead(), 0);
  RunToIdle();
  ASSERT_TRUE(link.SetLogging(false, false));

  EXPECT_TRUE(link.Done);
  EXPECT_FALSE(link.ErrorFlag);
  EXPECT_EQ(link.Block, 3u); // the last block with file bytes
  EXPECT_EQ(buffer->GetPosition(), 2 * B + 5);
  ASSERT_FALSE(device.requests.empty());
  EXPECT_EQ(device.requests[0].cmd, RRQ);
  EXPECT_EQ(device.requests[0].data, (Bytes{'s', 'w', 'a', 'p', 0}));
  EXPECT_THAT(Acks(), ElementsAre(1u, 2u, 3u));
  EXPECT_TRUE(Sleeps().empty());

  const std::string log = ReadTextFile("log_file.txt");
  EXPECT_THAT(log, HasSubstr("CMD Code=51 Len=5\nrx_stt_RRQ: ANS(0x34) DLEN(00032752)\n"
                             "tx_state_Read: CMD(0x35) DLEN(00000004) BLOCK(00000001)\n"
                             "CMD Code=53 Len=4\n"
                             "rx_stt_Read: ANS(0x34) DLEN(00032752) BLOCK(0002)\n"));
  EXPECT_THAT(log, EndsWith("tx_state_Read: CMD(0x35) DLEN(00000004) BLOCK(00000003)\n"
                            "CMD Code=53 Len=4\n"
                            "rx_stt_Read: ANS(0x34) DLEN(00000004) BLOCK(0004)\n"));
}

struct AnswerCase {
  const char *name;
  bool whileReading; // the answer goes to the ACK of block 1, else to the read request
  std::uint8_t ans;
  Bytes data;
  std::string stored;
};

class ReadAnswerTest : public ReadTransferTest, public ::testing::WithParamInterface<AnswerCase> {};

// The start returns 0 whatever the answer; the error is stored, and while
// reading the last block accepted stays.
TEST_P(ReadAnswerTest, StoresTheErrorAndLeavesTheLinkIdle) {
  const AnswerCase &c = GetParam();
  UseImage(PatternBytes(2 * B));
  device.script = [&](const SentRequest &request, std::size_t) {
    // The answer is scripted only for the request chosen by whileReading; the other request gets
    // the device's own answer.
    if ((request.cmd == ACK) != c.whileReading)
      return false;
    device.Answer(request.cmd, c.ans, c.data);
    return true;
  };
  // Bytes, and a NUL, that an unbounded read of the answer would run into.
  std::memset(link.RxBuffer.get(), 'X', kPacketBufferSize);
  link.RxBuffer[64] = 0;

  EXPECT_EQ(StartRead(), 0);
  // In the cases while reading, StartRead has already accepted block 1. One Step sends ACK 1 and
  // handles the scripted answer, and block 1 stays the last one accepted.
  if (c.whileReading) {
    ASSERT_EQ(link.RxState.load(), &TKVL5140Connection::rx_stt_Read);
    link.Step();
    EXPECT_EQ(link.Block, 1u);
  }
  ExpectStored(c.stored);
}

// An ERROR text stops at its first NUL or at the end of the data, and an empty one stores "". DATA
// with fewer than four bytes cannot hold a block number.
INSTANTIATE_TEST_SUITE_P(
    Answers, ReadAnswerTest,
    ::testing::Values(
        AnswerCase{"RequestDataBlock2", false, DATA, DataBlock(2, {1, 2}),
                   "Attempt to initialize receiving by block not equal to 1"},
        AnswerCase{"RequestDataWithThreeBytes", false, DATA, {1, 0, 0}, kBadLength},
        AnswerCase{"RequestDataWithoutData", false, DATA, {}, kBadLength},
        AnswerCase{"RequestAckCode", false, ACK, Le32(1), "Received packet with invalid confirm code = 0x35"},
        AnswerCase{"RequestError", false, ERROR, {'n', 'o', 'p', 'e', 0, 'x'}, "nope"},
        AnswerCase{"RequestErrorWithoutData", false, ERROR, {}, ""},
        AnswerCase{"RequestErrorWithoutNul", false, ERROR, {'n', 'o', 'p', 'e'}, "nope"},
        AnswerCase{"BlockDataWithThreeBytes", true, DATA, {2, 0, 0}, kBadLength},
        AnswerCase{"BlockAckCode", true, ACK, Le32(2), "Received packet with invalid confirm code = 0x35"},
        AnswerCase{"BlockError", true, ERROR, {'s', 't', 'o', 'p', 0}, "stop"},
        AnswerCase{"BlockErrorWithoutNul", true, ERROR, {'s', 't', 'o', 'p'}, "stop"}),
    CaseName{});

TEST_F(ReadTransferTest, Block1WithOnlyItsNumberOpensTheRead) {
  UseImage(PatternBytes(100));
  device.script = [&](const SentRequest &request, std::size_t) {
    if (request.cmd != RRQ)
      return false;
    // A block 1 with no file bytes still opens the read at position 0. The next Step acknowledges
    // it.
    device.Answer(RRQ, DATA, Le32(1));
    return true;
  };

  EXPECT_EQ(StartRead(), 0);
  EXPECT_EQ(link.RxState.load(), &TKVL5140Connection::rx_stt_Read);
  EXPECT_EQ(link.Block, 1u);
  EXPECT_FALSE(link.ErrorFlag);
  EXPECT_EQ(buffer->GetPosition(), 0u);

  link.Step();
  ASSERT_EQ(device.requests.size(), 2u);
  EXPECT_TRUE(device.requests[1].wellFormed);
  EXPECT_EQ(device.requests[1].cmd, ACK);
  EXPECT_EQ(device.requests[1].data, Le32(1));
}

TEST_F(ReadTransferTest, DifferenceInBlock1LeavesTheStartAsBufferErrorWithTheLinkReading) {
  UseImage(PatternBytes(2 * B));
  // A difference in block 1 is thrown from StartRead as TBufferError instead of being stored. The
  // link keeps its read states, with no ErrorFlag and position 0.
  device.file[100] ^= 0x01;

  try {
    StartRead();
    ADD_FAILURE() << "no TBufferError";
  } catch (const TBufferError &error) {
    EXPECT_EQ(std::string(error), kMismatch);
  }
  ExpectLockFree(link);
  EXPECT_EQ(link.RxState.load(), &TKVL5140Connection::rx_stt_Read);
  EXPECT_EQ(link.TxState, &TKVL5140Connection::tx_state_Read);
  EXPECT_EQ(link.Block, 1u);
  EXPECT_FALSE(link.Done);
  EXPECT_FALSE(link.ErrorFlag);
  EXPECT_EQ(buffer->GetPosition(), 0u);
}

TEST_F(ReadTransferTest, DifferenceInBlock5IsDumpedAndStoredWithThePositionAtTheBlockStart) {
  UseImage(PatternBytes(6 * B));
  // With offset 7 of block 5 changed, blocks 1 to 4 are accepted. The position stays at 4B, the
  // start of block 5, and Block stays 4.
  device.file[4 * B + 7] ^= 0x80;
  ASSERT_TRUE(link.SetLogging(true, false));

  ASSERT_EQ(StartRead(), 0);
  RunToIdle();
  ASSERT_TRUE(link.SetLogging(false, false));

  ExpectStored(kMismatch);
  EXPECT_EQ(buffer->GetPosition(), 4 * B);
  EXPECT_EQ(link.Block, 4u);

  // The dump follows the handler's line and holds block 5's file bytes as received.
  const std::uint8_t *block5 = device.file.data() + 4 * B;
  std::string firstLine = "000000: ";
  for (int i = 0; i < 16; ++i) {
    // " %02X" writes three characters plus a NUL, so four bytes are enough.
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02X", block5[i]);
    firstLine += hex;
  }
  const std::string log = ReadTextFile("log_file.txt");
  EXPECT_THAT(log, HasSubstr("rx_stt_Read: ANS(0x34) DLEN(00032752) BLOCK(0005)\n"
                             "\nDump memory block:\n" +
                             firstLine + "\n"));
  // 32748 bytes: 2046 full lines and one of 12 bytes at offset 0x7FE0, the end of the trace.
  std::string lastLine = "007FE0: ";
  // 0x7FE0 is 32736, which leaves 12 bytes up to B = 32748.
  for (std::uint32_t i = 0x7FE0; i < B; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02X", block5[i]);
    lastLine += hex;
  }
  EXPECT_THAT(log, EndsWith("\n" + lastLine + "\n"));
}

TEST_F(ReadTransferTest, RepeatedOrSkippedBlocksArePassedOverAndTheSameBlockIsAcknowledgedAgain) {
  UseImage(PatternBytes(3 * B + 1));
  int acksOf2 = 0;
  int acksOf3 = 0;
  // The first ACK 2 gets block 2 again and the second gets block 4. Both are passed over and ACK 2
  // is sent again. The third ACK 2 returns false, so the device sends block 3. The first ACK 3
  // gets an empty block 9, which is passed over too.
  device.script = [&](const SentRequest &request, std::size_t) {
    if (request.cmd == ACK && request.BlockNumber() == 2) {
      ++acksOf2;
      if (acksOf2 == 1)
        device.Answer(ACK, DATA, device.ReadBlock(2)); // the same block again
      if (acksOf2 == 2)
        device.Answer(ACK, DATA, device.ReadBlock(4)); // one skipped
      return acksOf2 <= 2;
    }
    if (request.cmd == ACK && request.BlockNumber() == 3 && acksOf3++ == 0) {
      device.Answer(ACK, DATA, Le32(9)); // an empty block of another number
      return true;
    }
    return false;
  };

  ASSERT_EQ(StartRead(), 0);
  link.Step(); // ACK 1 -> block 2
  link.Step(); // ACK 2 -> block 2 again
  EXPECT_EQ(link.Block, 2u);
  EXPECT_EQ(buffer->GetPosition(), 2 * B);
  link.Step(); // ACK 2 -> block 4
  EXPECT_EQ(link.Block, 2u);
  EXPECT_EQ(buffer->GetPosition(), 2 * B);
  EXPECT_FALSE(link.ErrorFlag);
  RunToIdle();

  // The final 4 acknowledges the one-byte block 4; the empty end block 5 is not acknowledged.
  EXPECT_THAT(Acks(), ElementsAre(1u, 2u, 2u, 2u, 3u, 3u, 4u));
  EXPECT_TRUE(link.Done);
  EXPECT_FALSE(link.ErrorFlag);
  EXPECT_EQ(buffer->GetPosition(), 3 * B + 1);
}

// The read counts as the write does: after the largest block number comes 1,
// and a block 0 there is passed over like any other unexpected number.
TEST_F(ReadTransferTest, BlockNumberAfterTheLargestIsOneNotZero) {
  UseImage(PatternBytes(3 * B));
  int acksOfLargest = 0;
  device.script = [&](const SentRequest &request, std::size_t) {
    if (request.cmd != ACK)
      return false;
    const std::uint32_t acked = request.BlockNumber();
    Bytes answer = device.ReadBlock(acked == 0xFFFFFFFF ? 2 : acked + 2); // the file's blocks 2 and 3 as 1 and 2
    // The first ACK of 0xFFFFFFFF is answered with number 0, which is passed over. The second is
    // answered with 1, carrying file block 2, which is accepted.
    StoreLe32(answer.data(), acked == 0xFFFFFFFF ? (++acksOfLargest == 1 ? 0 : 1) : acked + 1);
    device.Answer(ACK, DATA, answer);
    return true;
  };
  ASSERT_EQ(StartRead(), 0);
  // Forcing the counter to the largest number makes the next expected block number wrap.
  link.Block = 0xFFFFFFFF;

  RunToIdle();

  EXPECT_THAT(Acks(), ElementsAre(0xFFFFFFFFu, 0xFFFFFFFFu, 1u, 2u));
  EXPECT_TRUE(link.Done);
  EXPECT_FALSE(link.ErrorFlag);
  EXPECT_EQ(link.Block, 2u);
  EXPECT_EQ(buffer->GetPosition(), 3 * B);
}

struct LengthCase {
  const char *name;
  std::size_t imageSize;
  std::size_t fileSize; // the device file: the image cut short, or the image and more
  std::string stored;   // empty: the read ends with Done
};

class ReadLengthTest : public ReadTransferTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(ReadLengthTest, OnlyAFileOfTheImagesLengthPassesAsVerified) {
  const LengthCase &c = GetParam();
  UseImage(PatternBytes(c.imageSize));
  // The device file is built from the same pattern at the larger size and then cut, so it matches
  // the image up to the shorter length.
  device.file = PatternBytes(std::max(c.imageSize, c.fileSize));
  device.file.resize(c.fileSize);

  ASSERT_EQ(StartRead(), 0);
  // A failure inside block 1 can leave the link idle already during the start, so RunToIdle is
  // only called when it is not.
  if (!link.IsIdle())
    RunToIdle();

  if (c.stored.empty()) {
    EXPECT_TRUE(link.Done);
    EXPECT_FALSE(link.ErrorFlag);
  } else {
    ExpectStored(c.stored);
  }
  // The position stops at whichever of the two lengths is shorter. For example, "LongerByOneByte"
  // stops at 2B+5.
  EXPECT_EQ(buffer->GetPosition(), std::min(c.imageSize, c.fileSize));
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReadLengthTest,
                         ::testing::Values(LengthCase{"Equal", 3 * B, 3 * B, ""},
                                           LengthCase{"ShortByABlock", 3 * B, 2 * B, kMismatch},
                                           LengthCase{"ShortInsideABlock", 3 * B, B + 100, kMismatch},
                                           LengthCase{"ShortInsideBlock1", 3 * B, 100, kMismatch},
                                           LengthCase{"LongerByOneByte", 2 * B + 5, 2 * B + 6, kNoSpace},
                                           LengthCase{"LongerByABlock", 2 * B, 3 * B, kNoSpace}),
                         CaseName{});

TEST_F(ReadTransferTest, BufferOfSizeZeroStoresInsufficientSpace) {
  // A buffer of size zero has no room even for the first file bytes.
  EmptyBuffer empty;
  link.Bind(&empty);
  device.file = PatternBytes(10);

  ASSERT_EQ(StartRead(), 0);
  ExpectStored(kNoSpace);
}

TEST_F(ReadTransferTest, ReadRequestWithoutAnswerEndsInAStoredErrorAfterThreeAttempts) {
  UseImage(PatternBytes(100));
  // What an earlier exchange left: a good DATA block 1 of the image.
  const Bytes stale = device.ReadBlock(1);
  // Rx state left from an earlier exchange holds a valid DATA block 1. The start must not take it
  // as the answer to its own request.
  link.RxHeader.CMD = RRQ;
  link.RxHeader.ANS = DATA;
  link.RxHeader.DLEN = static_cast<std::uint32_t>(stale.size());
  std::memcpy(link.RxBuffer.get(), stale.data(), stale.size());
  device.script = [](const SentRequest &, std::size_t) { return true; }; // silent

  EXPECT_EQ(StartRead(), 0);

  ExpectStored("No answer to the read request");
  const auto writes = backend->Writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1], writes[0]);
  EXPECT_EQ(writes[2], writes[0]);
  // The retries resend the same request, and the position never moves from 0.
  EXPECT_TRUE(ParseRequest(writes[2]).wellFormed);
  EXPECT_EQ(buffer->GetPosition(), 0u);
}

TEST_F(ReadTransferTest, ReadRequestAnsweredAtTheThirdAttemptOpensTheRead) {
  UseImage(PatternBytes(100));
  // The first two requests, index 0 and 1, stay unanswered, and the third gets the device's own
  // answer.
  device.script = [](const SentRequest &, std::size_t index) { return index < 2; };

  EXPECT_EQ(StartRead(), 0);
  EXPECT_EQ(link.RxState.load(), &TKVL5140Connection::rx_stt_Read);
  EXPECT_FALSE(link.ErrorFlag);
  RunToIdle();
  EXPECT_TRUE(link.Done);
}

} // namespace
} // namespace kvl::test
