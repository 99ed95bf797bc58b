// Reads and status queries against a chip whose line never falls quiet, or
// that sends some bytes and then stops answering: each call ends within its
// bound, and every byte that reached the host is read, in order.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/usb/support/opened_chip.h"

namespace kvl::test {
namespace {

using timing::Milliseconds;
using usbdouble::Bytes;
using usbdouble::ChipModel;

// The link's data time-out for a 32 KiB answer.
constexpr ULONG kReadTimeoutMs = 1436;
constexpr UCHAR kLatencyMs = kLinkLatencyMs;
// FT_GetStatus answers from the queue, on any line, at once.
constexpr Milliseconds kStatusBound{0};

class UsbReadBounds : public OpenedChipTest {
protected:
  void OpenChip(ChipModel model, ULONG readTimeoutMs = kReadTimeoutMs) {
    ASSERT_NO_FATAL_FAILURE(AttachAndOpen(model));
    ASSERT_NO_FATAL_FAILURE(SetUpAsTheLink(readTimeoutMs));
  }
  // Reads up to count bytes; took tells how long the call lasted.
  Bytes Read(std::size_t count, Milliseconds &took) {
    const timing::TimePoint start = timing::Now();
    Bytes got = OpenedChipTest::Read(count);
    took = Since(start);
    return got;
  }
  DWORD RxQueue(Milliseconds &took) {
    const timing::TimePoint start = timing::Now();
    const DWORD rx = OpenedChipTest::RxQueue();
    took = Since(start);
    return rx;
  }
};

struct LineCase {
  const char *name;
  std::size_t bytes; // the line sends this many bytes every period
  Milliseconds period;
  std::optional<std::size_t> stallAfter; // then the chip stops answering
  friend void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }
};

class UsbSteadyLine : public UsbReadBounds, public ::testing::WithParamInterface<LineCase> {};

// A 32 KiB read on a line that trickles: each USB transfer brings a byte or
// more, yet the read ends at its time-out with what came; then the status
// query ends within its bound. Nothing is lost on the way: what the host was
// given is read, queued or still in the chip.
TEST_P(UsbSteadyLine, ReadAndStatusEndWithinTheirBounds) {
  const LineCase &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(OpenChip(ChipModel::FT232H));
  auto line = std::make_shared<SteadyLine>(c.bytes, c.period);
  chip->SetPeer(0, line);
  if (c.stallAfter)
    chip->StallInAfter(*c.stallAfter);

  Milliseconds readTook{};
  const Bytes got = Read(32768, readTook);
  Milliseconds statusTook{};
  const DWORD queued = RxQueue(statusTook);
  RecordProperty("read_ms", static_cast<int>(readTook.count()));
  RecordProperty("status_ms", static_cast<int>(statusTook.count()));
  std::printf("%s: FT_Read %lld ms (%zu bytes), FT_GetStatus %lld ms\n", c.name,
              static_cast<long long>(readTook.count()), got.size(), static_cast<long long>(statusTook.count()));

  EXPECT_GE(readTook, Milliseconds(kReadTimeoutMs));
  EXPECT_LE(readTook, Milliseconds(kReadTimeoutMs + kLatencyMs));
  EXPECT_LE(statusTook, kStatusBound);
  EXPECT_TRUE(SteadyLine::IsPrefix(got)) << "the bytes came in the line's order";
  const std::size_t floor = c.stallAfter ? *c.stallAfter
                                         : c.bytes * (kReadTimeoutMs - 2 * kLatencyMs) / c.period.count();
  EXPECT_GE(got.size(), floor) << "the read has what the line sent until shortly before its end";
  EXPECT_EQ(got.size() + queued + chip->Waiting(0) + chip->Dropped(0), line->Sent())
      << "what the chip did not lose, its buffer full while it stalled, was read, queued or is still there";
  if (!c.stallAfter) {
    EXPECT_EQ(chip->Dropped(0), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, UsbSteadyLine,
    ::testing::Values(LineCase{"OneBytePerLatencyPeriod", 1, Milliseconds(kLatencyMs), std::nullopt},
                      LineCase{"SixteenBytesPerMillisecond", 16, Milliseconds(1), std::nullopt},
                      // The transfer after the stall must wait no longer than the read has left.
                      LineCase{"SixteenBytesPerMillisecondThenAStall", 16, Milliseconds(1), 8000}),
    [](const auto &p) { return std::string(p.param.name); });

// Bytes that a read did not take stay for the status count and the next
// read when the chip then stops answering.
TEST_F(UsbReadBounds, BytesLeftOverWhenTheChipStallsAreCountedAndRead) {
  ASSERT_NO_FATAL_FAILURE(OpenChip(ChipModel::FT232H, 1000));
  const Bytes sent = Counting(40);
  chip->QueueToHost(0, sent);
  Milliseconds took{};
  Bytes got = Read(10, took);
  ASSERT_EQ(got.size(), 10u);
  chip->StallIn(true);
  EXPECT_EQ(RxQueue(took), 30u);
  const Bytes rest = Read(30, took);
  EXPECT_EQ(took, Milliseconds(0));
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, sent);
}

// A chip that stops answering after some full packets, in the middle of a
// transfer, leaves them in that transfer: no time-out ends it, and the read
// ends at its own. When the port stops the transfer (here for a new transfer
// size) the packets it carried reach the queue, and the next read has them.
TEST_F(UsbReadBounds, StalledTransferHandsItsPacketsOnWhenThePortStopsIt) {
  ASSERT_NO_FATAL_FAILURE(OpenChip(ChipModel::FT232R, 1000)); // 62 data bytes a packet
  const Bytes sent = Counting(2000);
  chip->QueueToHost(0, sent);
  chip->StallInAfter(1000);
  Milliseconds took{};
  Bytes got = Read(sent.size(), took);
  EXPECT_GE(took, Milliseconds(1000));
  EXPECT_LE(took, Milliseconds(1000 + kLatencyMs));
  ASSERT_EQ(FT_SetUSBParameters(handle, 65536, 65536), FT_OK);
  const Bytes rest = Read(sent.size(), took);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_GE(got.size(), 1000u);
  EXPECT_EQ(got.size() + chip->Waiting(0), sent.size()) << "every byte that left the chip was read";
  EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));
}

} // namespace
} // namespace kvl::test
