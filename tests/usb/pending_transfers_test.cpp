// The bulk IN transfers that stay pending from Open to Close, over a chip
// that holds only its small receive buffer and no flow control: what the
// device sends while the program is late (its event thread not scheduled,
// its reads far apart) still reaches the host whole, the receive queue keeps
// its bound, and Close ends every transfer and the event thread promptly,
// whatever the chip does.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <thread>
#include <tuple>

#include "platform/usb/usb_in_transfers.h"
#include "tests/usb/support/opened_chip.h"

namespace kvl::test {
namespace {

using timing::Milliseconds;
using usbdouble::Bytes;
using usbdouble::ChipModel;

constexpr ULONG kTimeoutMs = 1000;
constexpr UCHAR kLatencyMs = kLinkLatencyMs;
constexpr ULONG kBaudNoFlow = 1'500'000;
// The identification block's answer.
constexpr std::size_t kAnswerBytes = 8690;

// Answers every request, `delay` after it, with the next `bytes` of one
// numbered sequence, so that a lost or reordered byte shows: all at once, or
// `perMs` bytes a millisecond, as a device slower than the line sends.
class Answerer : public usbdouble::Peer {
public:
  Answerer(std::size_t bytes, Milliseconds delay, std::size_t perMs = 0)
      : bytes_(bytes), delay_(delay), perMs_(perMs) {}
  void FromHost(std::span<const std::uint8_t> /*request*/) override { due_.push_back(timing::Now() + delay_); }
  Bytes ToHost() override {
    Bytes said;
    while (!due_.empty() && due_.front() <= timing::Now()) {
      const auto elapsed = static_cast<std::size_t>((timing::Now() - due_.front()) / Milliseconds(1));
      const std::size_t until = perMs_ == 0 ? bytes_ : std::min(bytes_, (elapsed + 1) * perMs_);
      for (; answered_ < until; ++answered_)
        said.push_back(SteadyLine::ByteAt(sent_++));
      if (answered_ < bytes_)
        break;
      due_.pop_front();
      answered_ = 0;
    }
    return said;
  }

private:
  const std::size_t bytes_;
  const Milliseconds delay_;
  const std::size_t perMs_;
  std::deque<timing::TimePoint> due_;
  std::size_t answered_ = 0; // of the answer under way
  std::size_t sent_ = 0;
};

// The bulk IN transfers that ended otherwise than by the chip ending them.
std::vector<usbdouble::Event> CutShort(const std::vector<usbdouble::Event> &events) {
  std::vector<usbdouble::Event> cut;
  for (const usbdouble::Event &e : events)
    if (e.kind == "bulk-in" && e.result != LIBUSB_SUCCESS)
      cut.push_back(e);
  return cut;
}

// The threads of this process.
int Threads() {
  int count = 0;
  if (DIR *tasks = opendir("/proc/self/task")) {
    while (const dirent *entry = readdir(tasks))
      count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(tasks);
  }
  return count;
}

class PendingTransfers : public OpenedChipTest {
protected:
  // The link's set-up without flow control, on a line timed at its rate.
  void OpenChip(ChipModel model) {
    ASSERT_NO_FATAL_FAILURE(AttachAndOpen(model));
    ASSERT_NO_FATAL_FAILURE(SetUpAsTheLink(kTimeoutMs));
    ASSERT_EQ(FT_SetFlowControl(handle, FT_FLOW_NONE, 0, 0), FT_OK);
    ASSERT_EQ(FT_SetBaudRate(handle, kBaudNoFlow), FT_OK);
    chip->SetLineTiming(true);
  }
  void Request() {
    const std::uint8_t request[12] = {};
    DWORD written = 0;
    ASSERT_EQ(FT_Write(handle, request, sizeof request, &written), FT_OK);
  }
};

struct StallCase {
  const char *name;
  int exchanges;
  Milliseconds answerDelay; // from the request to the answer's first byte
  // The program's stall after exchange i's request: no event handling, no read.
  Milliseconds (*stall)(int exchange);
  friend void PrintTo(const StallCase &c, std::ostream *os) { *os << c.name; }
};

class StalledProgram : public PendingTransfers, public ::testing::WithParamInterface<StallCase> {};

// The answer starts while the program does not read: the pending transfers
// take it at the chip, and the read gets every byte in order.
TEST_P(StalledProgram, AnswersArriveWhole) {
  const StallCase &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(OpenChip(ChipModel::FT232R));
  chip->SetPeer(0, std::make_shared<Answerer>(kAnswerBytes, c.answerDelay));
  int shortAnswers = 0;
  Bytes all;
  for (int i = 0; i < c.exchanges; ++i) {
    ASSERT_NO_FATAL_FAILURE(Request());
    const Milliseconds stall = c.stall(i);
    usbdouble::StallEventHandling(stall);
    timing::Sleep(static_cast<std::uint32_t>(stall.count()));
    const Bytes got = Read(kAnswerBytes);
    shortAnswers += got.size() < kAnswerBytes ? 1 : 0;
    all.insert(all.end(), got.begin(), got.end());
  }
  RecordProperty("short_answers", shortAnswers);
  std::printf("%s: %d of %d answers short, %zu bytes lost at the chip\n", c.name, shortAnswers, c.exchanges,
              chip->Dropped(0));
  EXPECT_EQ(shortAnswers, 0);
  EXPECT_EQ(chip->Dropped(0), 0u);
  EXPECT_EQ(all.size(), kAnswerBytes * static_cast<std::size_t>(c.exchanges));
  EXPECT_TRUE(SteadyLine::IsPrefix(all));
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, StalledProgram,
    ::testing::Values(
        StallCase{"FiveMsAtTheAnswersStart", 1, Milliseconds(0), [](int) { return Milliseconds(5); }},
        // On a quiet line the chip ends a transfer every latency period with
        // its status bytes: the pending ones still poll it after 16 ms.
        StallCase{"SixteenQuietMsFirst", 1, Milliseconds(16), [](int) { return Milliseconds(21); }},
        StallCase{"ThreeHundredExchangesWithStallsUpTo16ms", 300, Milliseconds(0),
                  [](int i) { return Milliseconds(i % 17); }}),
    [](const auto &p) { return std::string(p.param.name); });

// The chip, and the answer's rate in bytes a millisecond.
using RateCase = std::tuple<ChipModel, std::size_t>;

class SlowAnswer : public PendingTransfers, public ::testing::WithParamInterface<RateCase> {};

// A 32 KiB answer slower than the line, down to the link's own allowance:
// while it comes the chip sends only full packets, so a transfer ends only
// when it is full or at the answer's short last packet. No transfer may end
// before that by a time-out or a cancel (each one stops the endpoint at the
// host, a gap in polling that a chip without flow control pays with an
// overrun), and every byte arrives, in order.
TEST_P(SlowAnswer, EndsOnlyWhereTheChipEndsItsTransfers) {
  const auto [model, perMs] = GetParam();
  constexpr std::size_t kAnswer = 32768;
  ASSERT_NO_FATAL_FAILURE(OpenChip(model));
  chip->SetPeer(0, std::make_shared<Answerer>(kAnswer, Milliseconds(50), perMs));
  ASSERT_EQ(FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK); // all 16 submitted afresh
  chip->ClearEvents();
  const timing::TimePoint start = timing::Now();
  ASSERT_NO_FATAL_FAILURE(Request());
  const Bytes got = Read(kAnswer);
  for (const usbdouble::Event &e : CutShort(chip->Events()))
    ADD_FAILURE() << "before the answer's end: " << e.Describe();
  EXPECT_EQ(got.size(), kAnswer);
  EXPECT_TRUE(SteadyLine::IsPrefix(got));
  EXPECT_EQ(chip->Dropped(0), 0u);
  EXPECT_GE(Since(start), Milliseconds(kAnswer / perMs)) << "the answer came at its rate";
}

INSTANTIATE_TEST_SUITE_P(Rates, SlowAnswer,
                         ::testing::Combine(::testing::Values(ChipModel::FT232R, ChipModel::FT232H),
                                            ::testing::Values(150u, 110u, 75u, 40u)),
                         [](const auto &p) {
                           return std::string(std::get<0>(p.param) == ChipModel::FT232R ? "FT232R" : "FT232H") +
                                  "_" + std::to_string(std::get<1>(p.param)) + "BytesPerMs";
                         });

// A device that talks at the line's full rate for two seconds while the
// program reads only every 20 ms: the host keeps all of it, and every
// transfer ends full, none by a time-out.
TEST_F(PendingTransfers, StreamReadEvery20msLosesNothing) {
  constexpr std::size_t kBytesPerS = kBaudNoFlow / 10;
  ASSERT_NO_FATAL_FAILURE(OpenChip(ChipModel::FT232R));
  auto line = std::make_shared<SteadyLine>(kBytesPerS / 1000, Milliseconds(1));
  chip->SetPeer(0, line);
  chip->ClearEvents();
  Bytes all;
  while (all.size() < 2 * kBytesPerS) {
    timing::Sleep(20);
    const Bytes got = Read(RxQueue());
    all.insert(all.end(), got.begin(), got.end());
  }
  EXPECT_EQ(chip->Dropped(0), 0u);
  EXPECT_TRUE(SteadyLine::IsPrefix(all));
  for (const usbdouble::Event &e : CutShort(chip->Events()))
    ADD_FAILURE() << "while the line streamed: " << e.Describe();
}

// libusb handles the context's events while a synchronous call waits for its
// own transfer: during a long write on a timed line the callbacks of the
// transfers that the chip ends meanwhile run on the writing thread, inside
// FT_Write, and what the device sent during the write still arrives whole
// and in order, as the write's own bytes do.
TEST_F(PendingTransfers, CallbacksRunInsideALongWriteAndNothingIsLost) {
  ASSERT_NO_FATAL_FAILURE(OpenChip(ChipModel::FT232R));
  auto line = std::make_shared<SteadyLine>(20, Milliseconds(1));
  chip->SetPeer(0, line);
  const Bytes bytes = Counting(30'000); // 200 ms on the line
  chip->ClearEvents();
  DWORD written = 0;
  const timing::TimePoint start = timing::Now();
  ASSERT_EQ(FT_Write(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written), FT_OK);
  const Milliseconds took = Since(start);
  EXPECT_EQ(written, bytes.size());
  EXPECT_EQ(chip->Sent(0), bytes);
  const std::vector<std::thread::id> threads = chip->CallbackThreads(0);
  const auto onWriter = std::count(threads.begin(), threads.end(), std::this_thread::get_id());
  RecordProperty("callbacks_inside_the_write", static_cast<int>(onWriter));
  // A transfer ends each latency period; after the first delivery of the
  // event thread the write holds the event lock to its end.
  EXPECT_GE(onWriter, took / Milliseconds(kLatencyMs) - 2);

  timing::Sleep(2 * kLatencyMs);
  const Bytes got = Read(RxQueue());
  EXPECT_EQ(chip->Dropped(0), 0u);
  EXPECT_TRUE(SteadyLine::IsPrefix(got));
  EXPECT_EQ(got.size() + chip->Waiting(0), line->Sent()) << "every byte the line brought";
}

// What the program's reads rely on, from the chip's side: a chip whose IN
// side stops answering keeps only its receive buffer of what the line
// brings, and the first packet after it tells the overrun.
TEST_F(PendingTransfers, ChipNotPolledLosesWhatItsBufferCannotHoldAndSaysSo) {
  ASSERT_NO_FATAL_FAILURE(OpenChip(ChipModel::FT232R));
  chip->SetPeer(0, std::make_shared<SteadyLine>(150, Milliseconds(1)));
  chip->StallIn(true);
  timing::Sleep(10);
  chip->StallIn(false);
  chip->ClearEvents();
  const Bytes got = Read(256);
  EXPECT_GE(chip->Dropped(0), 8 * 150 - 256u) << "most of what 10 ms brought, less the 256 bytes held";
  EXPECT_TRUE(SteadyLine::IsPrefix(got)) << "the bytes the buffer held are the first ones";
  const std::vector<usbdouble::Event> events = chip->Events();
  const auto first = std::find_if(events.begin(), events.end(), [](const auto &e) { return e.kind == "bulk-in"; });
  ASSERT_NE(first, events.end());
  EXPECT_EQ(first->value & 0x02, 0x02) << "the overrun bit of the line status";
}

// Beyond its bound the queue takes no more: the transfers wait, the chip
// holds the rest, and a read that makes room lets it come, in order.
TEST_F(PendingTransfers, FullQueueHoldsTheChipBackUntilAReadMakesRoom) {
  ASSERT_NO_FATAL_FAILURE(AttachAndOpen(ChipModel::FT232H));
  ASSERT_EQ(FT_SetUSBParameters(handle, 65536, 65536), FT_OK);
  ASSERT_EQ(FT_SetTimeouts(handle, kTimeoutMs, kTimeoutMs), FT_OK);
  const Bytes sent = Counting(3 * driver::UsbReceiver::kMaxQueuedBytes);
  chip->QueueToHost(0, sent);
  timing::Sleep(50);
  const DWORD queued = RxQueue();
  EXPECT_GE(queued, driver::UsbReceiver::kMaxQueuedBytes);
  EXPECT_LE(queued, driver::UsbReceiver::kMaxQueuedBytes + driver::UsbInTransfers::kPending * 65536);
  EXPECT_EQ(queued + chip->Waiting(0), sent.size()) << "nothing is in a transfer, nothing lost";
  Bytes got;
  while (got.size() < sent.size()) {
    const Bytes chunk = Read(65536);
    ASSERT_FALSE(chunk.empty());
    got.insert(got.end(), chunk.begin(), chunk.end());
  }
  EXPECT_TRUE(got == sent);
}

struct CloseCase {
  const char *name;
  void (*chipDoes)(usbdouble::Chip &chip);
  friend void PrintTo(const CloseCase &c, std::ostream *os) { *os << c.name; }
};

class CloseWithTransfersPending : public PendingTransfers, public ::testing::WithParamInterface<CloseCase> {};

// Close cancels every pending transfer, waits for each callback and ends the
// event thread before the handle goes, at once on the test's clock.
TEST_P(CloseWithTransfersPending, EndsPromptlyAndLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(OpenChip(ChipModel::FT232R));
  const int threadsOpen = Threads();
  timing::Sleep(1); // the double counts a callback as done once its event handler has moved on
  EXPECT_EQ(usbdouble::PendingTransfers(), static_cast<int>(driver::UsbInTransfers::kPending));
  chip->SetPeer(0, std::make_shared<SteadyLine>(150, Milliseconds(1)));
  GetParam().chipDoes(*chip);
  timing::Sleep(10);

  const timing::TimePoint start = timing::Now();
  const auto realStart = std::chrono::steady_clock::now();
  EXPECT_EQ(FT_Close(handle), FT_OK);
  const auto real = std::chrono::steady_clock::now() - realStart;
  handle = nullptr;
  std::printf("Close, %s: %lld us\n", GetParam().name,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(real).count()));
  EXPECT_LE(Since(start), Milliseconds(kLatencyMs));
  EXPECT_EQ(usbdouble::PendingTransfers(), 0);
  EXPECT_EQ(Threads(), threadsOpen - 1) << "the event thread has ended";
}

INSTANTIATE_TEST_SUITE_P(Chips, CloseWithTransfersPending,
                         ::testing::Values(CloseCase{"Streaming", [](usbdouble::Chip &) {}},
                                           CloseCase{"Stalled", [](usbdouble::Chip &c) { c.StallIn(true); }},
                                           CloseCase{"Unplugged", [](usbdouble::Chip &c) { c.Unplug(); }}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(PendingTransfers, OpenAndCloseRepeatedLeaveNoThread) {
  chip = &bus.Attach({ChipModel::FT232H});
  char description[] = "KVL-5140 Vibration Analyzer";
  const auto openAndClose = [&] {
    ASSERT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
    ASSERT_EQ(FT_SetUSBParameters(handle, 65536, 65536), FT_OK);
    ASSERT_EQ(FT_Close(handle), FT_OK);
    handle = nullptr;
  };
  openAndClose(); // a sanitizer's own thread starts with the first one
  const int threadsBefore = Threads();
  for (int i = 0; i < 20; ++i)
    ASSERT_NO_FATAL_FAILURE(openAndClose());
  EXPECT_EQ(Threads(), threadsBefore);
  EXPECT_EQ(usbdouble::PendingTransfers(), 0);
}

} // namespace
} // namespace kvl::test
