/*
 * Drives single request and answer exchanges of the connection against a scripted driver backend
 * and a virtual clock. It covers Transact's negative result for each kind of bad answer and the
 * bounded wait before an oversize answer is purged. It also covers the drain of bytes left queued
 * after a failure, how a request gets its CRC and goes out, the trace lines, driver failures
 * thrown as TKVL5140ConnError, and resends. The helpers build raw headers and CRC-closed data, so
 * expected wire bytes are computed rather than written out. Link gives each case a freshly opened
 * connection whose answer fields hold a marker.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "link/errors.h"
#include "tests/connection/fixtures.h"
#include "tests/support/scratch_directory.h"

namespace kvl::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using timing::Milliseconds;

constexpr std::uint8_t kFill = 0xEE; // what the answer fields hold before a receive

// Builds the 12-byte wire header by copying a TPacketHeader, so the field layout comes from the
// struct. Each argument can be set wrong to trip one check of the receive, and the defaults give a
// valid IDENT ACK.
Bytes Header(std::uint32_t dlen, std::uint8_t cmd = IDENT, std::uint16_t magic1 = kPacketMagic1,
             std::uint16_t reserved = 0, std::uint16_t magic2 = kPacketMagic2, std::uint8_t ans = ACK) {
  Bytes header(kPacketHeaderSize);
  TPacketHeader fields{magic1, cmd, ans, dlen, reserved, magic2};
  std::memcpy(header.data(), &fields, sizeof fields);
  return header;
}

Bytes Concat(const Bytes &a, const Bytes &b) {
  Bytes joined(a.size() + b.size());
  std::copy(a.begin(), a.end(), joined.begin());
  std::copy(b.begin(), b.end(), joined.begin() + static_cast<std::ptrdiff_t>(a.size()));
  return joined;
}

// Little-endian, the byte order the CRC is appended in.
Bytes Le32(std::uint32_t value) {
  Bytes bytes(4);
  StoreLe32(bytes.data(), value);
  return bytes;
}

// Appends the CRC-32 of data, started from kCrcStart, as four little-endian bytes, as a body goes
// on the wire.
Bytes WithCrc(const Bytes &data) {
  return Concat(data, Le32(Crc32Update(kCrcStart, data.data(), static_cast<std::uint32_t>(data.size()))));
}

// Builds a request as the packet builders do: data behind the header, DLEN and TxCount the data length.
void Build(TKVL5140Connection &connection, std::uint8_t cmd, const Bytes &data) {
  // Only the data length is set here. Transact adds the CRC and the header, so 5 data bytes end up
  // as DLEN 9 and TxCount 21.
  std::copy(data.begin(), data.end(), connection.TxBuffer.get() + kPacketHeaderSize);
  connection.TxPacket->CMD = cmd;
  connection.TxPacket->DLEN = static_cast<std::uint32_t>(data.size());
  connection.TxCount = static_cast<std::uint32_t>(data.size());
}

Bytes HeaderBytes(const TKVL5140Connection &connection) {
  Bytes bytes(kPacketHeaderSize);
  std::memcpy(bytes.data(), &connection.RxHeader, kPacketHeaderSize);
  return bytes;
}

Bytes RxPrefix(const TKVL5140Connection &connection, std::size_t count) {
  return Bytes(connection.RxBuffer.get(), connection.RxBuffer.get() + count);
}

std::vector<std::string> NamesAfterWrite(const ScriptedBackend &backend) {
  std::vector<std::string> names = backend.CallNames();
  const auto write = std::find(names.begin(), names.end(), "FT_Write");
  // The calls after the first FT_Write, or all of them if nothing was written. This leaves the
  // purge and time-outs before the send out of comparisons.
  return write == names.end() ? names : std::vector<std::string>(write + 1, names.end());
}

// A connection opened against a fresh scripted device, set-up calls forgotten,
// answer fields filled with a marker so that what a receive leaves is visible.
struct Link {
  Link() {
    if (!connection.Open())
      throw std::runtime_error("open failed");
    // Forgets the calls Open made, so the call list starts with the exchange under test.
    device->calls.clear();
    std::memset(&connection.RxHeader, kFill, sizeof connection.RxHeader);
    std::memset(connection.RxBuffer.get(), kFill, kPacketBufferSize);
    // An IDENT with no data is the default request; cases that send something else rebuild it.
    Build(connection, IDENT, {});
  }
  ScopedScriptedBackend device;
  TKVL5140Connection connection;
};

class ExchangeTest : public ScriptedTest {};

TEST_F(ExchangeTest, BadAnswersGiveTheirResultsAndLeaveWhatCame) {
  const Bytes good = Header(0);
  const Bytes ackData = {1, 0, 0, 0, 9};
  struct Case {
    const char *what;
    Bytes rx;
    int result;
    Bytes header;   // RxHeader afterwards
    Bytes rxPrefix; // the first bytes of RxBuffer afterwards
    std::vector<Milliseconds> sleeps;
  };
  // Sixteen marker bytes: RxBuffer was not written at all.
  const Bytes untouched(16, kFill);
  // Every rejected header is kept in RxHeader as received. -1 means no full header; -2 to -5 mean
  // one header field is wrong; -6 means DLEN is above 32768, and the wait is 32769/75 = 436 ms; -7
  // means fewer data bytes than DLEN came, and they stay in RxBuffer; -8 means a DLEN of 4, no
  // more than the CRC; -9 means the CRC does not match.
  const Case cases[] = {
      {"silent", {}, -1, Bytes(12, kFill), untouched, {}},
      {"5 header bytes", Bytes(good.begin(), good.begin() + 5), -1,
       Concat(Bytes(good.begin(), good.begin() + 5), Bytes(7, kFill)), untouched, {}},
      {"magic 1", Header(0, IDENT, 0x5868), -2, Header(0, IDENT, 0x5868), untouched, {}},
      {"reserved", Header(0, IDENT, kPacketMagic1, 1), -3, Header(0, IDENT, kPacketMagic1, 1), untouched, {}},
      {"magic 2", Header(0, IDENT, kPacketMagic1, 0, 0x9686), -4, Header(0, IDENT, kPacketMagic1, 0, 0x9686),
       untouched, {}},
      {"other command", Header(0, RRQ), -5, Header(0, RRQ), untouched, {}},
      {"oversize", Concat(Header(32769), Bytes(100, 1)), -6, Header(32769), untouched, {Milliseconds(436)}},
      {"short data", Concat(Header(10), {1, 2, 3, 4, 5, 6}), -7, Header(10),
       Concat({1, 2, 3, 4, 5, 6}, Bytes(10, kFill)), {}},
      {"no room for a CRC", Concat(Header(4), {1, 2, 3, 4}), -8, Header(4), Concat({1, 2, 3, 4}, Bytes(12, kFill)),
       {}},
      {"bad CRC", Concat(Header(9), Concat(ackData, {0xD9, 0xC6, 0x0B, 0x34})), -9, Header(9),
       Concat(Concat(ackData, {0xD9, 0xC6, 0x0B, 0x34}), Bytes(7, kFill)), {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Link link;
    clock->ClearSleeps();
    link.device->Reply(c.rx);
    EXPECT_EQ(link.connection.Transact(0), c.result);
    EXPECT_EQ(HeaderBytes(link.connection), c.header);
    EXPECT_EQ(RxPrefix(link.connection, c.rxPrefix.size()), c.rxPrefix);
    EXPECT_EQ(clock->Sleeps(), c.sleeps);
    // Each ends with one pass of the drain that finds the queues empty.
    EXPECT_EQ(link.device->CallNames().back(), "FT_GetStatus");
    EXPECT_EQ(link.device->CountOf("FT_GetStatus"), 1);
  }
}

// Neither the wait nor the read time-out left on the driver goes beyond the
// data time-out of the largest valid answer, whatever length the device announces.
TEST_F(ExchangeTest, OversizeAnswerWaitsBoundedThenPurges) {
  // The largest valid DLEN at 75 bytes a millisecond, rounded down, plus one second.
  constexpr std::uint64_t kLargestDataTimeoutMs = 32768 / 75 + 1000; // 1436
  struct Case {
    std::uint32_t dlen;
    std::uint32_t waitMs;
  };
  // The wait is DLEN/75 rounded down, capped at 1436. 1436*75-1 gives 1435, 1436*75 gives exactly
  // 1436, and every larger length stays at 1436.
  const Case cases[] = {
      {32769, 436},              // the announced bytes at 75 a millisecond
      {1436 * 75 - 1, 1435},     //
      {1436 * 75, 1436},         // the data time-out of the largest valid answer
      {1437 * 75, 1436},         // bounded from here on
      {0xFFFFFFFFu, 1436},       // not 57,266 s
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dlen);
    Link link;
    clock->ClearSleeps();
    link.device->Reply(Header(c.dlen));
    EXPECT_EQ(link.connection.Transact(0), -6);
    EXPECT_EQ(clock->Sleeps(), std::vector<Milliseconds>{Milliseconds(c.waitMs)});
    std::vector<DriverCall> &calls = link.device->calls;
    // After the send: the data time-out is set, the read runs, the time-outs are set again, the
    // queues are purged and one drain pass runs.
    ASSERT_EQ(NamesAfterWrite(*link.device),
              (std::vector<std::string>{"FT_SetTimeouts", "FT_Read", "FT_SetTimeouts", "FT_Purge", "FT_GetStatus"}));
    // The read time-out left on the driver is also capped at 1436 ms, with 1000 ms for writes;
    // FT_SetTimeouts takes the read time-out first.
    EXPECT_EQ(calls[calls.size() - 3].args, (std::vector<std::uint64_t>{kLargestDataTimeoutMs, 1000}));
    // Purge flags of 3 name both the receive and the transmit queue in the D2XX flags.
    EXPECT_EQ(calls[calls.size() - 2].args, std::vector<std::uint64_t>{3});
  }
}

TEST_F(ExchangeTest, GoodAnswersAreReadWhole) {
  // 32764 data bytes and the 4-byte CRC make a 32768-byte answer, the largest one accepted.
  Bytes full(32764);
  for (std::size_t i = 0; i < full.size(); ++i)
    full[i] = static_cast<std::uint8_t>(i * 13);
  struct Case {
    const char *what;
    Bytes data; // the answer's data; none means DLEN 0
    std::vector<std::vector<std::uint64_t>> reads;
  };
  const Case cases[] = {
      {"DLEN 0", {}, {{12}}},
      {"ACK", {5, 0, 0, 0}, {{12}, {8}}},
      {"32768 bytes", full, {{12}, {32768}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Link link;
    link.device->ReplyAnswer(IDENT, ACK, c.data);
    EXPECT_EQ(link.connection.Transact(0), 0);
    // After a good receive, DLEN counts the data without the CRC: the ACK case reads 8 bytes and
    // leaves DLEN 4.
    EXPECT_EQ(link.connection.RxHeader.DLEN, c.data.size());
    // With DLEN 0 nothing follows the header, so RxBuffer keeps its marker.
    const Bytes expected = c.data.empty() ? Bytes(16, kFill) : WithCrc(c.data);
    EXPECT_EQ(RxPrefix(link.connection, expected.size()), expected);
    std::vector<std::vector<std::uint64_t>> reads;
    for (const DriverCall &call : link.device->calls)
      if (call.name == "FT_Read")
        reads.push_back(call.args);
    EXPECT_EQ(reads, c.reads);
    // A good answer leaves nothing to drain, so there is no status pass and no sleep.
    EXPECT_EQ(link.device->CountOf("FT_GetStatus"), 0);
    EXPECT_TRUE(clock->Sleeps().empty());
  }
}

TEST_F(ExchangeTest, IgnoredStatusesDoNotStopAnExchange) {
  Link link;
  // Failing statuses from the time-out setting and the purges are ignored: the first exchange
  // still returns 0 and the second still returns -6.
  link.device->Fail("FT_SetTimeouts", FT_IO_ERROR);
  link.device->Fail("FT_Purge", FT_IO_ERROR, 0); // the purge before the send
  link.device->ReplyAnswer(IDENT, ACK, {1, 0, 0, 0});
  EXPECT_EQ(link.connection.Transact(0), 0);
  // Purges are counted across both exchanges: 0 and 1 precede the two sends, and 2 follows the
  // oversize answer.
  link.device->Fail("FT_Purge", FT_IO_ERROR, 2); // the purge after an oversize answer
  link.device->Reply(Header(40000));
  EXPECT_EQ(link.connection.Transact(0), -6);
}

TEST_F(ExchangeTest, DrainEmptiesQueuesPassByPass) {
  struct Case {
    const char *what;
    std::function<void(ScriptedBackend &)> script;
    int result;
    std::vector<std::string> afterRead;
    std::vector<Milliseconds> sleeps;
  };
  // Each drain pass asks FT_GetStatus. If any bytes are queued it purges, sleeps 1000 ms and looks
  // again. After the third purge it gives up with the result the receive had.
  const Case cases[] = {
      {"silent device", [](ScriptedBackend &) {}, -1, {"FT_GetStatus"}, {}},
      {"late answer of another command",
       [](ScriptedBackend &d) { d.ReplyAnswer(DATA, ACK, {1, 0, 0, 0}); },
       -5,
       {"FT_GetStatus", "FT_Purge", "FT_GetStatus"},
       {Milliseconds(1000)}},
      {"bytes still going out",
       [](ScriptedBackend &d) {
         // A write leaves 3 bytes reported in the transmit queue until a purge clears them, so the
         // first status pass finds them.
         d.onWrite = [&d](const Bytes &) { d.reportedTxQueue = 3; };
         d.onCall = [&d](const DriverCall &call) {
           if (call.name == "FT_Purge")
             d.reportedTxQueue.reset();
         };
       },
       -1,
       {"FT_GetStatus", "FT_Purge", "FT_GetStatus"},
       {Milliseconds(1000)}},
      {"a queue that empties only on the second purge",
       [](ScriptedBackend &d) {
         d.reportedRxQueue = 1;
         // purges lives in the lambda, so two drain passes still see the queued byte before it
         // clears.
         d.onCall = [&d, purges = 0](const DriverCall &call) mutable {
           if (call.name == "FT_Purge" && ++purges == 3) // send, drain, drain
             d.reportedRxQueue.reset();
         };
       },
       -1,
       {"FT_GetStatus", "FT_Purge", "FT_GetStatus", "FT_Purge", "FT_GetStatus"},
       {Milliseconds(1000), Milliseconds(1000)}},
      // Three passes, then the bad result: the link's lock is not held for ever.
      {"a device that never falls quiet",
       [](ScriptedBackend &d) {
         // 40 bytes are reported queued on every status call, so the drain runs all its passes.
         d.reportedRxQueue = 40;
         d.ReplyAnswer(DATA, ACK, {1, 0, 0, 0});
       },
       -5,
       {"FT_GetStatus", "FT_Purge", "FT_GetStatus", "FT_Purge", "FT_GetStatus", "FT_Purge"},
       {Milliseconds(1000), Milliseconds(1000), Milliseconds(1000)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Link link;
    clock->ClearSleeps();
    c.script(*link.device);
    EXPECT_EQ(link.connection.Transact(0), c.result);
    std::vector<std::string> names = NamesAfterWrite(*link.device);
    const auto read = std::find(names.begin(), names.end(), "FT_Read");
    ASSERT_NE(read, names.end());
    EXPECT_EQ(std::vector<std::string>(read + 1, names.end()), c.afterRead);
    EXPECT_EQ(clock->Sleeps(), c.sleeps);
    for (const DriverCall &call : link.device->calls) {
      if (call.name == "FT_Purge") {
        // Each purge, before the send and in the drain, asks for both queues.
        EXPECT_EQ(call.args, std::vector<std::uint64_t>{3});
      }
    }
  }
}

TEST_F(ExchangeTest, SendCompletesTheRequestAndPausesAsAsked) {
  Link link;
  clock->ClearSleeps();
  Build(link.connection, WRQ, {'s', 'w', 'a', 'p', 0});
  link.device->ReplyAnswer(WRQ, ACK, {0, 0, 0, 0});
  // The argument is slept as a pause on the virtual clock; a good answer adds no other sleep.
  EXPECT_EQ(link.connection.Transact(200), 0);
  EXPECT_EQ(clock->Sleeps(), std::vector<Milliseconds>{Milliseconds(200)});
  // Five data bytes become DLEN 9 with the CRC, and TxCount becomes 21 with the 12-byte header.
  // The ANS field goes out as 0.
  const Bytes expected = Concat(Header(9, WRQ, kPacketMagic1, 0, kPacketMagic2, 0), WithCrc({'s', 'w', 'a', 'p', 0}));
  EXPECT_EQ(link.device->Written(), expected);
  EXPECT_EQ(link.connection.TxPacket->DLEN, 9u);
  EXPECT_EQ(link.connection.TxCount, 21u);
  EXPECT_EQ(NamesAfterWrite(*link.device).front(), "FT_SetTimeouts");
  const std::vector<std::string> names = link.device->CallNames();
  // Before the write come the purge and time-outs of 1000 ms for read and for write. After it, the
  // time-outs are set again for the answer.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"FT_Purge", "FT_SetTimeouts", "FT_Write"}));
  EXPECT_EQ(link.device->calls[0].args, std::vector<std::uint64_t>{3});
  EXPECT_EQ(link.device->calls[1].args, (std::vector<std::uint64_t>{1000, 1000}));
}

TEST_F(ExchangeTest, TraceLinesShowCodeAndDataLength) {
  ScratchWorkingDirectory directory;
  Link link;
  ASSERT_TRUE(link.connection.SetLogging(true, false));
  link.device->ReplyAnswer(IDENT, 0, {});
  EXPECT_EQ(link.connection.Transact(0), 0);
  // A DATA request is a 4-byte number and kFileBytesPerBlock bytes, 32752 in all. The trace logs
  // that length before the CRC makes it 32756, and gives command codes in decimal.
  Bytes block(4 + kFileBytesPerBlock, 0x5A);
  StoreLe32(block.data(), 1);
  Build(link.connection, DATA, block);
  link.device->ReplyAnswer(DATA, ACK, {1, 0, 0, 0});
  EXPECT_EQ(link.connection.Transact(0), 0);

  std::ifstream trace("log_file.txt", std::ios::binary);
  std::stringstream text;
  text << trace.rdbuf();
  EXPECT_EQ(text.str(), "CMD Code=30 Len=0\nCMD Code=52 Len=32752\n");
  const auto writes = link.device->Writes();
  ASSERT_EQ(writes.size(), 2u);
  // With no data no CRC is appended, so the IDENT request is the 12-byte header alone.
  EXPECT_EQ(writes[0], (Bytes{0x69, 0x58, 0x1E, 0, 0, 0, 0, 0, 0, 0, 0x85, 0x96}));
  EXPECT_EQ(writes[1], Concat(Header(32756, DATA, kPacketMagic1, 0, kPacketMagic2, 0), WithCrc(block)));
  EXPECT_EQ(writes[1].size(), kPacketBufferSize); // a full block fills the transmit buffer exactly
}

TEST_F(ExchangeTest, DriverFailuresThrowTheirMessageWithTheStatus) {
  struct Case {
    const char *what;
    std::function<void(ScriptedBackend &)> script;
    const char *message;
  };
  // Fail's third argument picks which call of that name fails, counting from 0. The status given
  // appears after "code" in the message, and a purge failure in the drain uses the status message.
  const Case cases[] = {
      {"write", [](ScriptedBackend &d) { d.Fail("FT_Write", 4); }, "Error while writing into FTDI file code4"},
      {"short write", [](ScriptedBackend &d) { d.shortWrite = 11; }, "FTDI file overflow"},
      {"header read", [](ScriptedBackend &d) { d.Fail("FT_Read", 7, 0); }, "Error while reading FTDI file code7"},
      {"data read",
       [](ScriptedBackend &d) {
         d.ReplyAnswer(IDENT, ACK, {1, 2, 3});
         d.Fail("FT_Read", 7, 1);
       },
       "Error while reading FTDI file code7"},
      {"status while draining", [](ScriptedBackend &d) { d.Fail("FT_GetStatus", 18); },
       "Failed to retrieve FTDI status code18"},
      {"purge while draining",
       [](ScriptedBackend &d) {
         d.ReplyAnswer(DATA, ACK, {1, 0, 0, 0}); // a late answer: bytes stay queued
         d.Fail("FT_Purge", 6, 1);               // 0 is the purge before the send
       },
       "Failed to retrieve FTDI status code6"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Link link;
    c.script(*link.device);
    try {
      link.connection.Transact(0);
      ADD_FAILURE() << "no TKVL5140ConnError";
    } catch (const TKVL5140ConnError &error) {
      EXPECT_EQ(error, c.message);
    }
  }
}

// A driver that reports success and moves no byte: a write is an overflow,
// a read is an answer that did not come, whatever the driver holds queued.
TEST_F(ExchangeTest, DriverReportingSuccessWithACountOf0) {
  const Bytes ack = WithCrc({1, 0, 0, 0});
  struct Case {
    const char *what;
    std::function<void(ScriptedBackend &)> script;
    int result; // 1: throws "FTDI file overflow"
    std::vector<Milliseconds> sleeps;
  };
  const Case cases[] = {
      {"write", [](ScriptedBackend &d) { d.shortWrite = 0; }, 1, {}},
      // The answer came but the read says it did not: -1, and the drain
      // finds it queued, purges it and waits one pass.
      {"header read",
       [&](ScriptedBackend &d) {
         d.Reply(Concat(Header(8), ack));
         d.shortRead = 0;
       },
       -1, {Milliseconds(1000)}},
      {"data read",
       [&](ScriptedBackend &d) {
         d.Reply(Concat(Header(8), ack));
         d.onCall = [&d](const DriverCall &call) {
           // Zeroes the count only for the 8-byte data read, after the 12-byte header read has
           // succeeded.
           if (call.name == "FT_Read" && call.args[0] == 8)
             d.shortRead = 0;
         };
       },
       -7, {Milliseconds(1000)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Link link;
    clock->ClearSleeps();
    c.script(*link.device);
    if (c.result == 1) {
      try {
        link.connection.Transact(0);
        ADD_FAILURE() << "no TKVL5140ConnError";
      } catch (const TKVL5140ConnError &error) {
        EXPECT_EQ(error, "FTDI file overflow");
      }
      EXPECT_EQ(link.device->CountOf("FT_Read"), 0);
    } else {
      EXPECT_EQ(link.connection.Transact(0), c.result);
      // The drain purged whatever the zero-count read left queued.
      EXPECT_TRUE(link.device->rx.empty());
      // Two status passes: one finds the bytes and purges them, the next finds the queues empty.
      EXPECT_EQ(link.device->CountOf("FT_GetStatus"), 2);
    }
    EXPECT_EQ(clock->Sleeps(), c.sleeps);
    // Drops the hook, which refers to this case's device, before the next case builds its own.
    link.device->onCall = nullptr;
  }
}

// An unchanged request sent again goes out byte for byte as first sent.
TEST_F(ExchangeTest, ResendOfAnUnchangedRequestPutsTheSameBytesOnTheWire) {
  struct Case {
    const char *what;
    std::uint8_t cmd;
    Bytes data;
    std::size_t wireSize;
  };
  const Case cases[] = {
      {"IDENT", IDENT, {}, 12},
      {"GINF", TEXTCMD, {'G', 'I', 'N', 'F'}, 20},
      {"DATA", DATA, {7, 0, 0, 0, 1, 2, 3}, 23},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Link link;
    Build(link.connection, c.cmd, c.data);
    // The resend's bytes must equal the first send's, so the CRC added on the first call is not
    // added again.
    EXPECT_EQ(link.connection.Transact(0), -1); // silent: sent again by the next try
    link.device->ReplyAnswer(c.cmd, ACK, {1, 0, 0, 0});
    EXPECT_EQ(link.connection.Transact(0), 0);
    const auto writes = link.device->Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].size(), c.wireSize);
    EXPECT_EQ(writes[1], writes[0]);
    EXPECT_EQ(link.connection.TxCount, c.wireSize);
    // DLEN holds the CRC once: 7 data bytes give 11, while IDENT with no data gets no CRC and
    // stays at 0.
    EXPECT_EQ(link.connection.TxPacket->DLEN, c.data.empty() ? 0 : c.data.size() + 4);
    // A request built anew after it is completed afresh.
    Build(link.connection, TEXTCMD, {'R', 'E', 'S', 'T'});
    link.connection.Transact(0);
    EXPECT_EQ(link.device->Writes().back(),
              Concat(Header(8, TEXTCMD, kPacketMagic1, 0, kPacketMagic2, 0), WithCrc({'R', 'E', 'S', 'T'})));
  }
}

TEST_F(ExchangeTest, ResendAfterAFailedWriteSendsTheSamePacket) {
  Link link;
  Build(link.connection, TEXTCMD, {'G', 'I', 'N', 'F'});
  // The first FT_Write fails with status 4 and throws; the next call must still send the packet
  // unchanged.
  link.device->Fail("FT_Write", 4, 0);
  EXPECT_THROW(link.connection.Transact(0), TKVL5140ConnError);
  link.connection.Transact(0);
  const auto writes = link.device->Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].size(), 20u);
  EXPECT_EQ(writes[1], writes[0]);
}

TEST_F(ExchangeTest, ARequestLargerThanTheTransmitBufferIsNotSent) {
  Link link;
  link.connection.TxPacket->CMD = DATA;
  // One byte more than a request can carry, so SendPacket throws std::length_error before any
  // write.
  link.connection.TxPacket->DLEN = link.connection.TxCount = kMaxRequestData + 1;
  EXPECT_THROW(link.connection.SendPacket(), std::length_error);
  EXPECT_EQ(link.device->CountOf("FT_Write"), 0);
}

} // namespace
} // namespace kvl::test
