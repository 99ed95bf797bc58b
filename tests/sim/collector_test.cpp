// The simulated collector on its own: fed request bytes, checked by the bytes
// it queues, with the host side written out independently in host_side.h.
#include "sim/collector.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/time_seam.h"
#include "tests/sim/host_side.h"

namespace kvl::sim {
namespace {

using namespace test;

// Command bytes of the data and acknowledgement packets. They double as a reply's answer byte: a
// read block answers with kData, a stored block with kAck, and a refusal with kError.
constexpr std::uint8_t kData = 0x34, kAck = 0x35, kError = 0x36;
// File bytes in a full block, traced by the write test: a file of kBlock + 1 bytes is logged as
// "DATA 1 32748" then "DATA 2 1".
constexpr std::size_t kBlock = 32748;

// Each test gets a fresh Collector; the helpers feed it request bytes and parse whatever it queued
// in Output().
class CollectorTest : public ::testing::Test {
protected:
  // Takes everything queued, not just one reply, so a stray extra packet shows up as a size
  // mismatch. Trailing bytes that form no packet, such as console text, fail the test, which is
  // why console tests parse by hand.
  std::vector<Reply> Exchange(const Bytes &request) {
    collector.Receive(request);
    Bytes rest;
    auto answers = ParseAnswers(collector.Output().TakeAll(), &rest);
    EXPECT_TRUE(rest.empty()) << "bytes that form no packet follow the answers";
    return answers;
  }
  // Returns a default Reply (cmd 0, ans 0, empty data) when nothing came back, so the caller's
  // checks fail instead of indexing an empty vector.
  Reply One(const Bytes &request) {
    auto answers = Exchange(request);
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? Reply{} : answers.front();
  }
  // For console output, which is plain text rather than packets.
  std::string Drain() {
    const Bytes out = collector.Output().TakeAll();
    return std::string(out.begin(), out.end());
  }
  // Describes each recorded request in order, giving strings such as "WRQ swap" or "DATA 1 32748"
  // to compare whole sequences.
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    for (const RequestRecord &r : collector.Requests())
      lines.push_back(Describe(r));
    return lines;
  }

  Collector collector;
};

// The CRC runs without a final inversion, so "123456789" gives 0x340BC6D9. Appending that value
// little-endian brings the running CRC over data plus CRC to zero, which is the receiver's check.
// The last line compares the collector's Crc32 against the bitwise host form over 1000 bytes.
TEST(CollectorCrc, KnownAnswerAndReceiverCheck) {
  const Bytes check = Text("123456789");
  EXPECT_EQ(Crc32(kCrcStart, check), 0x340BC6D9u);
  Bytes withCrc = check;
  PutLe32(withCrc, 0x340BC6D9u);
  EXPECT_EQ(Crc32(kCrcStart, withCrc), 0u);
  EXPECT_EQ(Crc32(kCrcStart, Pattern(1000)), BitwiseJamCrc(Pattern(1000)));
}

// IDENT is answered with command 0x1E and an 8690-byte block. The model is a NUL-ended string at
// offset 0, the serial a signed 32-bit little-endian value at 56, and the two versions four bytes
// at 60 to 63, each minor before its major.
TEST_F(CollectorTest, IdentAnswersTheIdentificationBlock) {
  Identity &id = collector.Config().identity;
  id.model = "KVL-5140";
  id.serial = -123456;
  id.collectorMajor = 2, id.collectorMinor = 7, id.firmwareMajor = 3, id.firmwareMinor = 9;

  const Reply a = One(Ident());
  EXPECT_EQ(a.cmd, 0x1E);
  EXPECT_TRUE(a.crcOk);
  ASSERT_EQ(a.data.size(), 8690u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.data.data())), "KVL-5140");
  // A negative serial survives because the unsigned little-endian read is cast back to a signed
  // 32-bit value.
  EXPECT_EQ(static_cast<std::int32_t>(GetLe32(&a.data[56])), -123456);
  EXPECT_EQ(a.data[60], 7); // collector minor, then major
  EXPECT_EQ(a.data[61], 2);
  EXPECT_EQ(a.data[62], 9); // firmware minor, then major
  EXPECT_EQ(a.data[63], 3);
}

// A 45-character model is cut to the 40-byte field, which then holds no terminator; byte 40, just
// past the field, is still zero.
TEST_F(CollectorTest, ModelOfFortyCharactersFillsTheFieldWithoutNul) {
  collector.Config().identity.model = std::string(45, 'M');
  const Reply a = One(Ident());
  ASSERT_EQ(a.data.size(), 8690u);
  EXPECT_EQ(std::string(a.data.begin(), a.data.begin() + 40), std::string(40, 'M'));
  EXPECT_EQ(a.data[40], 0);
}

// The GINF text command is answered under command 0xFF with 68 bytes of 32-bit little-endian
// fields. The serial is at 16, the collector version at 32 and 36, and the firmware major, minor
// and third at 40, 44 and 48.
TEST_F(CollectorTest, GinfAnswersTheInformationBlock) {
  Identity &id = collector.Config().identity;
  id.serial = 777, id.collectorMajor = 2, id.collectorMinor = 4;
  id.firmwareMajor = 1, id.firmwareMinor = 8, id.firmwareThird = 33;

  const Reply a = One(TextCmd("GINF"));
  EXPECT_EQ(a.cmd, 0xFF);
  EXPECT_TRUE(a.crcOk);
  ASSERT_EQ(a.data.size(), 68u);
  EXPECT_EQ(GetLe32(&a.data[16]), 777u);
  EXPECT_EQ(GetLe32(&a.data[32]), 2u);
  EXPECT_EQ(GetLe32(&a.data[36]), 4u);
  EXPECT_EQ(GetLe32(&a.data[40]), 1u);
  EXPECT_EQ(GetLe32(&a.data[44]), 8u);
  EXPECT_EQ(GetLe32(&a.data[48]), 33u);
}

// The write request is acknowledged with block 0, and each data block is acknowledged with its own
// number. The file is one byte over a block, so it needs a full block, a one-byte block and an
// empty block to end it, after which the file is marked complete.
TEST_F(CollectorTest, WriteRoundTripStoresTheFileAndAcknowledgesEachBlock) {
  const Bytes file = Pattern(kBlock + 1);
  const Reply wrq = One(Wrq("swap"));
  EXPECT_EQ(wrq.cmd, 0x32);
  EXPECT_EQ(wrq.ans, kAck);
  EXPECT_EQ(wrq.data, Numbered(0));

  const Bytes first(file.begin(), file.begin() + kBlock), second(file.begin() + kBlock, file.end());
  // Block 3 carries no bytes; it is the end marker that completes the file.
  for (const auto &[block, bytes] : std::vector<std::pair<std::uint32_t, Bytes>>{{1, first}, {2, second}, {3, {}}}) {
    const Reply ack = One(DataBlock(block, bytes));
    EXPECT_EQ(ack.cmd, kData);
    EXPECT_EQ(ack.ans, kAck);
    EXPECT_EQ(ack.data, Numbered(block));
  }
  EXPECT_EQ(collector.FileBytes("swap"), file);
  EXPECT_TRUE(collector.Files().File("swap")->complete);
  EXPECT_EQ(Log(), (std::vector<std::string>{"WRQ swap", "DATA 1 32748", "DATA 2 1", "DATA 3 0"}));
}

// Sending block 1 twice earns a second acknowledgement without appending "abc" again. Jumping to 3
// while 2 is expected is refused, and the stored file stays at three bytes.
TEST_F(CollectorTest, RepeatedBlockIsAcknowledgedAgainAndStoredOnce) {
  One(Wrq("kernel"));
  One(DataBlock(1, Text("abc")));
  const Reply again = One(DataBlock(1, Text("abc")));
  EXPECT_EQ(again.ans, kAck);
  EXPECT_EQ(again.Block(), 1u);
  const Reply skipped = One(DataBlock(3, Text("x")));
  EXPECT_EQ(skipped.ans, kError);
  EXPECT_EQ(skipped.TextUpToNul(), "Block out of sequence");
  EXPECT_EQ(collector.FileBytes("kernel"), Text("abc"));
}

// Block sizes of a read-back for files at the block boundaries.
struct ReadCase {
  // Size of the pattern file to read back.
  std::size_t size;
  std::vector<std::size_t> blocks; // file bytes of blocks 1, 2, ...; the last is the empty end block
  // Gives each parameterised case a readable name in test output.
  friend void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.size << " bytes"; }
};

class CollectorReadTest : public CollectorTest, public ::testing::WithParamInterface<ReadCase> {};

// RRQ is answered directly with block 1, and each acknowledgement of block i brings block i + 1.
// Answers carry kData in the answer byte while echoing the ACK command byte. No acknowledgement
// follows the empty end block, so no further answer is awaited.
TEST_P(CollectorReadTest, ReadBackSendsTheFileInBlocksAndAnEmptyEnd) {
  // Seed 7 differs from Pattern's default.
  const Bytes file = Pattern(GetParam().size, 7);
  collector.SetFile("swap", file);
  Bytes got;
  Reply a = One(Rrq("swap"));
  for (std::size_t i = 0; i < GetParam().blocks.size(); ++i) {
    EXPECT_EQ(a.ans, kData);
    EXPECT_EQ(a.Block(), i + 1);
    EXPECT_EQ(a.FileBytes().size(), GetParam().blocks[i]) << "block " << i + 1;
    const Bytes part = a.FileBytes();
    got.insert(got.end(), part.begin(), part.end());
    if (i + 1 < GetParam().blocks.size()) {
      a = One(AckBlock(static_cast<std::uint32_t>(i + 1)));
      EXPECT_EQ(a.cmd, kAck);
    }
  }
  EXPECT_EQ(got, file);
}

// The file always ends with an empty block, even at an exact multiple of kBlock. An empty file
// therefore reads as an empty block 1 and an empty block 2, and 2 * kBlock - 1 bytes as kBlock,
// kBlock - 1 and 0.
INSTANTIATE_TEST_SUITE_P(Sizes, CollectorReadTest,
                         ::testing::Values(ReadCase{0, {0, 0}}, ReadCase{1, {1, 0}}, ReadCase{kBlock, {kBlock, 0}},
                                           ReadCase{kBlock + 1, {kBlock, 1, 0}},
                                           ReadCase{2 * kBlock - 1, {kBlock, kBlock - 1, 0}}));

// Acknowledging block 1 again returns block 2 once more with identical data; a repeated
// acknowledgement does not advance the read.
TEST_F(CollectorTest, RepeatedAcknowledgementGetsTheSameBlockAgain) {
  collector.SetFile("sensor0", Pattern(3 * kBlock));
  One(Rrq("sensor0"));
  const Reply second = One(AckBlock(1));
  const Reply again = One(AckBlock(1));
  EXPECT_EQ(again.Block(), 2u);
  EXPECT_EQ(again.data, second.data);
}

// Each error reply echoes the request's command byte with answer kError and NUL-ended text. The
// cases cover a write to a name the collector does not know, a read of a missing file, an unknown
// binary and text command, DATA or ACK with nothing open, and a WRQ whose name lacks its NUL.
TEST_F(CollectorTest, UnknownFilesAndCommandsAnswerErrorWithNulEndedText) {
  struct Case {
    Bytes request;
    std::string text;
  };
  for (const Case &c : {Case{Wrq("boot"), "No such file: boot"}, Case{Rrq("swap0"), "No such file: swap0"},
                        Case{Packet(0x40), "Unknown command"}, Case{TextCmd("HALT"), "Unknown command"},
                        Case{DataBlock(1, Text("x")), "No file open for writing"},
                        Case{AckBlock(1), "No file open for reading"},
                        Case{Packet(0x32, Text("swap")), "Malformed request"}}) {
    const Reply a = One(c.request);
    // Per Packet's layout, offset 2 of a request is its command byte.
    EXPECT_EQ(a.cmd, c.request[2]);
    EXPECT_EQ(a.ans, kError);
    ASSERT_FALSE(a.data.empty());
    EXPECT_EQ(a.data.back(), 0);
    EXPECT_EQ(a.TextUpToNul(), c.text);
  }
}

// A packet whose CRC does not fit is dropped silently and only counted. The second stream puts
// loose bytes, a false start of the magic and a header too short to hold a CRC ahead of a good
// IDENT; only the IDENT is answered or logged.
TEST_F(CollectorTest, GarbageIsSkippedAndABadCrcGetsNoAnswer) {
  Bytes bad = TextCmd("GINF");
  // Data starts after the 12-byte header, so offset 14 is the third text byte.
  bad[14] ^= 0x01; // a data byte: the CRC no longer fits
  EXPECT_TRUE(Exchange(bad).empty());
  EXPECT_EQ(collector.Reader().BadCrcPackets(), 1u);

  Bytes stream = {0x00, 0x69, 0x58, 0x69, 0xFF, 0x12};
  // DLEN 3 cannot hold the 4-byte CRC that every non-empty payload carries, so these bytes are not
  // taken as a packet.
  const Bytes shortLength = {0x69, 0x58, 0x1E, 0x00, 0x03, 0, 0, 0, 0, 0, 0x85, 0x96}; // DLEN 3
  stream.insert(stream.end(), shortLength.begin(), shortLength.end());
  const Bytes ident = Ident();
  stream.insert(stream.end(), ident.begin(), ident.end());
  const auto answers = Exchange(stream);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].data.size(), 8690u);
  EXPECT_EQ(Log(), std::vector<std::string>{"IDENT"});
}

// The first write stops short of the 12-byte header and the second mid-payload. Nothing is
// answered until the last part completes the packet, and the 100 bytes are then stored whole.
TEST_F(CollectorTest, RequestSplitAcrossWritesIsServedWhole) {
  const Bytes request = DataBlock(1, Pattern(100));
  One(Wrq("dev_info"));
  collector.Receive(Bytes(request.begin(), request.begin() + 7));
  collector.Receive(Bytes(request.begin() + 7, request.begin() + 50));
  EXPECT_TRUE(collector.Output().Empty());
  const Reply a = One(Bytes(request.begin() + 50, request.end()));
  EXPECT_EQ(a.Block(), 1u);
  EXPECT_EQ(collector.FileBytes("dev_info"), Pattern(100));
}

// Without dropping the stale 14 bytes after a second of silence, the fresh GINF would be read as
// the rest of the old packet's payload and the CRC check would fail.
TEST_F(CollectorTest, HalfARequestIsForgottenOnceItsBytesStopComing) {
  timing::ScopedVirtualClock clock;
  const Bytes ginf = TextCmd("GINF");
  collector.Receive(Bytes(ginf.begin(), ginf.begin() + 14)); // header and two data bytes
  clock->Advance(timing::Milliseconds(1000));                 // the host's answer time-out
  const Reply a = One(ginf);                                 // its next attempt, whole
  EXPECT_EQ(a.data.size(), 68u);
  EXPECT_EQ(collector.Reader().AbandonedRequests(), 1u);
}

// --- fault knobs ---

struct FaultCase {
  // Also becomes the instantiated test's name through the naming lambda.
  const char *name;
  FaultRule rule;
  std::vector<Bytes> requests;
  // The answer expected to the last request: its code and block, or none.
  std::optional<std::uint8_t> ans;
  // Expected block number of the last reply, checked only when that reply is not an error.
  std::uint32_t block = 0;
  bool crcOk = true;
  friend void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }
};

class CollectorFaultTest : public CollectorTest, public ::testing::WithParamInterface<FaultCase> {};

// The collector holds three blocks of "swap" so that reads have blocks to serve. Only the answers
// to the last request are judged: none for silence, the rule's text for an error, otherwise the
// block number and CRC state.
TEST_P(CollectorFaultTest, LastRequestIsAnsweredAsTheFaultSays) {
  const FaultCase &c = GetParam();
  collector.SetFile("swap", Pattern(3 * kBlock));
  collector.AddFault(c.rule);
  std::vector<Reply> answers;
  for (const Bytes &request : c.requests)
    answers = Exchange(request);
  if (!c.ans) {
    EXPECT_TRUE(answers.empty());
    return;
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].ans, *c.ans);
  EXPECT_EQ(answers[0].crcOk, c.crcOk);
  if (*c.ans == kError)
    EXPECT_EQ(answers[0].TextUpToNul(), c.rule.errorText);
  else
    EXPECT_EQ(answers[0].Block(), c.block);
  // The record of the last request names the kind of fault applied to it.
  EXPECT_EQ(collector.Requests().back().fault, c.rule.kind);
}

// Every rule built here carries the same error text, which the error cases compare against.
FaultRule Rule(FaultKind kind, std::uint8_t command, std::string target = "", std::optional<std::uint32_t> block = {}) {
  FaultRule r;
  r.kind = kind, r.command = command, r.target = std::move(target), r.block = block;
  r.errorText = "Flash write failed";
  return r;
}

// BadCrcOnAck1 still sends block 2, but its CRC fails. DuplicateAckOfBlock2 answers DATA 2 with
// the acknowledgement of block 1. RepeatedReadBlock answers ACK 1 with block 1 again instead of
// block 2.
INSTANTIATE_TEST_SUITE_P(
    Knobs, CollectorFaultTest,
    ::testing::Values(
        FaultCase{"ErrorOnWrqOfKernel", Rule(FaultKind::Error, kCmdWrq, "kernel"), {Wrq("kernel")}, kError},
        FaultCase{"ErrorOnDataBlock2",
                  Rule(FaultKind::Error, kCmdData, "", 2),
                  {Wrq("swap"), DataBlock(1, Text("a")), DataBlock(2, Text("b"))},
                  kError},
        FaultCase{"ErrorOnAck2", Rule(FaultKind::Error, kCmdAck, "", 2), {Rrq("swap"), AckBlock(1), AckBlock(2)}, kError},
        FaultCase{"SilenceOnRrq", Rule(FaultKind::Silence, kCmdRrq), {Rrq("swap")}, std::nullopt},
        FaultCase{"SilenceForAll", Rule(FaultKind::Silence, kAnyCommand), {Ident()}, std::nullopt},
        FaultCase{"SilenceOnGinf", Rule(FaultKind::Silence, kCmdText, "GINF"), {TextCmd("GINF")}, std::nullopt},
        FaultCase{"BadCrcOnAck1", Rule(FaultKind::BadCrc, kCmdAck, "", 1), {Rrq("swap"), AckBlock(1)}, kData, 2, false},
        FaultCase{"DuplicateAckOfBlock2",
                  Rule(FaultKind::Duplicate, kCmdData, "", 2),
                  {Wrq("swap"), DataBlock(1, Text("a")), DataBlock(2, Text("b"))},
                  kAck,
                  1},
        FaultCase{"RepeatedReadBlock", Rule(FaultKind::Duplicate, kCmdAck, "", 1), {Rrq("swap"), AckBlock(1)}, kData, 1}),
    [](const auto &param) { return std::string(param.param.name); });

// With times set to 2, the first two IDENTs go unanswered and the third is served normally.
TEST_F(CollectorTest, FaultWithACountHitsOnlyThatManyRequests) {
  FaultRule rule = Rule(FaultKind::Silence, kCmdIdent);
  rule.times = 2;
  collector.AddFault(rule);
  EXPECT_TRUE(Exchange(Ident()).empty());
  EXPECT_TRUE(Exchange(Ident()).empty());
  EXPECT_EQ(Exchange(Ident()).size(), 1u);
}

// The fault names only "kernel", so "swap" is still accepted. The refused write leaves no file
// entry behind.
TEST_F(CollectorTest, ErrorOnOneFileLeavesTheOthersWritable) {
  collector.AddFault(Rule(FaultKind::Error, kCmdWrq, "kernel"));
  EXPECT_EQ(One(Wrq("swap")).ans, kAck);
  EXPECT_EQ(One(Wrq("kernel")).ans, kError);
  EXPECT_EQ(collector.Files().File("kernel"), nullptr);
}

// A shape alters only what is sent for a read. Case one flips the sixth byte of block 2, case two
// adds three 0xA5 bytes, case three drops the last ten, and case four names "kernel" so "swap"
// reads back unchanged. The stored file never changes.
TEST_F(CollectorTest, ReadBackShapesChangeWhatGoesOutNotWhatIsStored) {
  const Bytes file = Pattern(2 * kBlock + 10);
  struct Case {
    ReadBackShape shape;
    Bytes expected;
  };
  Bytes flipped = file;
  flipped[kBlock + 5] = static_cast<std::uint8_t>(~flipped[kBlock + 5]);
  Bytes longer = file;
  longer.insert(longer.end(), 3, 0xA5);
  const Bytes shorter(file.begin(), file.end() - 10);
  for (const Case &c : {Case{{"swap", kBlock + 5, 0}, flipped}, Case{{"swap", {}, 3}, longer},
                        Case{{"swap", {}, -10}, shorter}, Case{{"kernel", 0, -10}, file}}) {
    collector.SetFile("swap", file);
    collector.Config().readBack = c.shape;
    Bytes got;
    Reply a = One(Rrq("swap"));
    // Acknowledges each block by its own number until an empty block arrives, so reads of any
    // altered length are collected whole.
    while (!a.FileBytes().empty()) {
      const Bytes part = a.FileBytes();
      got.insert(got.end(), part.begin(), part.end());
      a = One(AckBlock(a.Block()));
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(collector.FileBytes("swap"), file);
  }
}

// --- the console ---

TEST_F(CollectorTest, RestAnswersThenTheConsoleGreetsAndServesQueries) {
  // The stepping and revision set here appear in the cpuinfo answers below.
  collector.Config().console.stepping = 6;
  collector.Config().console.revMajor = 1, collector.Config().console.revMinor = 4;
  // Fed directly because only the REST answer is a packet; the banner that follows is raw text
  // left in rest.
  collector.Receive(TextCmd("REST"));
  Bytes rest;
  const auto answers = ParseAnswers(collector.Output().TakeAll(), &rest);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].cmd, 0xFF);
  EXPECT_TRUE(collector.InConsole());
  const std::string banner(rest.begin(), rest.end());
  EXPECT_NE(banner.find("\x1b[1;32mKVL-5140 console\x1b[0m\r\n"), std::string::npos);
  EXPECT_TRUE(banner.ends_with("\r\nroot:~> "));

  collector.Receive(Text("cat /proc/cpuinfo | grep stepping\n"));
  EXPECT_EQ(Drain(), "cat /proc/cpuinfo | grep stepping\r\nstepping\t: 6\r\nroot:~> ");
  collector.Receive(Text("cat /proc/cpuinfo | grep Rev.\n"));
  EXPECT_EQ(Drain(), "cat /proc/cpuinfo | grep Rev.\r\nHardware\t: KVL-5140 Rev. 1.4\r\nroot:~> ");
  // The carriage return before the newline is dropped, so both the echo and the recorded line read
  // "ls -l".
  collector.Receive(Text("ls -l\r\n"));
  EXPECT_EQ(Drain(), "ls -l\r\n-sh: ls: not found\r\nroot:~> ");
  collector.Receive(Text("\n"));
  EXPECT_EQ(Drain(), "\r\nroot:~> ");

  // "Test" hands the channel back; a request in the same write is served as a packet.
  Bytes closing = Text("Test\n");
  const Bytes ident = Ident();
  closing.insert(closing.end(), ident.begin(), ident.end());
  const auto after = Exchange(closing);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].data.size(), 8690u);
  EXPECT_FALSE(collector.InConsole());
  EXPECT_EQ(collector.ConsoleLines(), (std::vector<std::string>{"cat /proc/cpuinfo | grep stepping",
                                                                "cat /proc/cpuinfo | grep Rev.", "ls -l", "", "Test"}));
}

// Unconfigured, the stepping answer is 5. NoPrompt answers queries without the prompt, and Silent
// answers nothing, yet "Test" still ends the console.
TEST_F(CollectorTest, ConsoleWithoutPromptAndSilentConsole) {
  collector.Config().console.behaviour = ConsoleBehaviour::NoPrompt;
  collector.Receive(TextCmd("REST"));
  collector.Receive(Text("cat /proc/cpuinfo | grep stepping\n"));
  std::string out = Drain();
  EXPECT_NE(out.find("stepping\t: 5\r\n"), std::string::npos);
  EXPECT_EQ(out.find("root:~> "), std::string::npos);

  // The console is left before its behaviour changes.
  collector.Receive(Text("Test\n"));
  collector.Config().console.behaviour = ConsoleBehaviour::Silent;
  collector.Receive(TextCmd("REST"));
  // The REST answer is discarded so that only console output is checked afterwards.
  ParseAnswers(collector.Output().TakeAll());
  collector.Receive(Text("cat /proc/cpuinfo | grep stepping\n"));
  EXPECT_TRUE(collector.Output().Empty());
  collector.Receive(Text("Test\n"));
  EXPECT_FALSE(collector.InConsole());
}

// The flood's request is served; from then on the collector talks on its own
// clock (lines twice a second, junk every 50 ms, a trickle every millisecond), never past its backlog, and
// serves nothing more.
TEST(CollectorFlood, TalksOnItsClockAndServesNothingMore) {
  // Expected bytes after one second. Lines are 36 bytes, two per second. Junk is 16 bytes every 50
  // ms, so 320. The trickle is 11 bytes a millisecond, queued while the backlog is under 4096: 372
  // × 11 = 4092 still admits a 373rd piece, making 4103.
  struct Case {
    FaultKind kind;
    std::size_t bytesPerSecond;
  };
  const std::string line = "sensor0: FIFO overrun, sample lost\r\n";
  for (const Case &c : {Case{FaultKind::FloodLines, 2 * line.size()}, Case{FaultKind::FloodJunk, 20 * 16},
                        // a second's 11000 bytes of trickle, cut at the 4096 of the backlog
                        Case{FaultKind::FloodTrickle, 373 * 11}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    timing::ScopedVirtualClock clock;
    Collector collector;
    // Floods once DATA block 2 is served, and applies once.
    collector.AddFault({c.kind, kCmdData, "", 2, "", 1});
    collector.Receive(Wrq("swap"));
    collector.Receive(DataBlock(1, Pattern(10)));
    // Before the flood, the collector schedules no output of its own.
    EXPECT_FALSE(collector.NextOutputAt().has_value());
    collector.Receive(DataBlock(2, Pattern(10)));
    // Three answers: WRQ, DATA 1 and DATA 2.
    ASSERT_EQ(ParseAnswers(collector.Output().TakeAll()).size(), 3u); // DATA 2 was served
    ASSERT_TRUE(collector.Flooding());

    collector.Advance(timing::Now());
    EXPECT_TRUE(collector.Output().Empty()) << "nothing before the first period has passed";
    clock->Advance(timing::Milliseconds(1000));
    collector.Advance(timing::Now());
    const Bytes second = collector.Output().TakeAll();
    EXPECT_EQ(second.size(), c.bytesPerSecond);
    if (c.kind != FaultKind::FloodJunk) {
      const std::string text(second.begin(), second.end());
      EXPECT_EQ(text.substr(0, 2 * line.size()), line + line);
    }
    const timing::Milliseconds period = c.kind == FaultKind::FloodLines   ? timing::Milliseconds(500)
                                        : c.kind == FaultKind::FloodJunk ? timing::Milliseconds(50)
                                                                          : timing::Milliseconds(1);
    // After the first burst, the next output is due one period later.
    EXPECT_EQ(collector.NextOutputAt(), timing::Now() + period);

    // During the flood requests are still recorded, but marked ignored and not answered.
    collector.Receive(DataBlock(3, Pattern(10)));
    EXPECT_TRUE(collector.Output().Empty());
    EXPECT_EQ(Describe(collector.Requests().back()), "DATA 3 10 [ignored]");
    clock->Advance(timing::Milliseconds(3'600'000)); // nobody reads for an hour
    collector.Advance(timing::Now());
    // After an hour unread, the queue holds at most the backlog plus one item added while it was
    // still below the limit.
    EXPECT_LE(collector.Output().Size(), 4096u + line.size());
  }
}

// A refused REST gets an error reply, and packets stay in charge instead of the console.
TEST_F(CollectorTest, RestRefusedByAFaultLeavesThePacketServerInCharge) {
  collector.AddFault(Rule(FaultKind::Error, kCmdText, "REST"));
  EXPECT_EQ(One(TextCmd("REST")).ans, kError);
  EXPECT_FALSE(collector.InConsole());
}

} // namespace
} // namespace kvl::sim
