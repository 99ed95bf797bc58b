/*
 * Plays the collector's side of the driver conversation. Attach installs a write hook on the
 * scripted backend that sorts each write into a packet or a console line and queues the bytes the
 * device would send back. It also installs a call hook that advances the virtual clock by one read
 * timeout whenever a read finds nothing queued. Packets get a device-info block for IDENT, a GINF
 * block for the GINF text command, and an ACK followed by banner lines and the prompt for REST;
 * other packet types get no answer. Console lines are recorded, echoed and answered, and flags on
 * the ScriptedCollector turn single answers off.
 */
#include "tests/app/support/scripted_collector.h"

#include <algorithm>
#include <cstring>

#include "link/device_blocks.h"
#include "link/packet.h"

namespace kvl::test {
namespace {

constexpr timing::Milliseconds kReadTimeout{1000};
constexpr char kPrompt[] = "root:~> ";

bool IsPacket(const std::vector<std::uint8_t> &bytes) {
  // A packet is at least a header long and starts with two fixed marker bytes; anything else is
  // taken as console text.
  return bytes.size() >= kPacketHeaderSize && bytes[0] == 0x69 && bytes[1] == 0x58;
}

std::string TextCommand(const std::vector<std::uint8_t> &bytes) {
  // The command is the four characters right after the header; a shorter packet gives an empty
  // command, which matches no case below.
  if (bytes.size() < kPacketHeaderSize + 4)
    return {};
  return std::string(bytes.begin() + kPacketHeaderSize, bytes.begin() + kPacketHeaderSize + 4);
}

void Queue(ScriptedBackend &backend, const std::string &text) { backend.QueueBytes(Bytes(text)); }

void AnswerPacket(ScriptedCollector &collector, ScriptedBackend &backend, const std::vector<std::uint8_t> &bytes) {
  switch (bytes[2]) {
  case IDENT:
    if (collector.answerIdent)
      backend.QueueAnswer(IDENT, DATA, DevInfoBlock(collector));
    break;
  case TEXTCMD: {
    const std::string command = TextCommand(bytes);
    if (command == "GINF" && collector.answerGinf)
      backend.QueueAnswer(TEXTCMD, DATA, GinfBlock(collector));
    // REST is acknowledged first, then followed by the banner text and the prompt.
    if (command == "REST") {
      backend.QueueAnswer(TEXTCMD, ACK, {});
      for (const std::string &line : collector.banner)
        Queue(backend, line + "\r\n");
      Queue(backend, kPrompt);
    }
    break;
  }
  default:
    break;
  }
}

void AnswerConsole(ScriptedCollector &collector, ScriptedBackend &backend, const std::vector<std::uint8_t> &bytes) {
  const std::string line(bytes.begin(), bytes.end());
  collector.consoleWrites.push_back(line);
  // This line is recorded but gets no echo, answer or prompt.
  if (line == "Test\n")
    return;
  std::string echo = line;
  // The echo drops one trailing newline and ends in CR LF, so "cat x\n" comes back as "cat x\r\n".
  if (!echo.empty() && echo.back() == '\n')
    echo.pop_back();
  Queue(backend, echo + "\r\n");
  // A line containing "stepping" gets steppingAnswer and every other line gets revisionAnswer; an
  // empty answer queues nothing between the echo and the prompt.
  const std::string &answer = line.find("stepping") != std::string::npos ? collector.steppingAnswer
                                                                         : collector.revisionAnswer;
  if (!answer.empty())
    Queue(backend, answer + "\r\n");
  Queue(backend, kPrompt);
}

} // namespace

std::vector<std::uint8_t> Bytes(const std::string &text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> DevInfoBlock(const ScriptedCollector &collector) {
  TDevInfoBlock block{};
  // A model of 40 characters fills the field without a NUL, as the device sends it.
  std::memcpy(block.ModelName, collector.model.data(), std::min(collector.model.size(), sizeof block.ModelName));
  block.SerialNumber = collector.serial;
  // This block stores the collector version minor first and the firmware pair reversed, while
  // GinfBlock stores major first and firmware in order; firmware {1, 2} is sent here as {2, 1}.
  block.CollectorVersion[0] = static_cast<std::uint8_t>(collector.collectorMinor);
  block.CollectorVersion[1] = static_cast<std::uint8_t>(collector.collectorMajor);
  block.FirmwareVersion[0] = static_cast<std::uint8_t>(collector.firmware[1]);
  block.FirmwareVersion[1] = static_cast<std::uint8_t>(collector.firmware[0]);
  // The payload is the block's in-memory bytes, sizeof block of them, padding included.
  const auto *raw = reinterpret_cast<const std::uint8_t *>(&block);
  return {raw, raw + sizeof block};
}

std::vector<std::uint8_t> GinfBlock(const ScriptedCollector &collector) {
  TGinfBlock block{};
  block.SerialNumber = collector.serial;
  block.CollectorVersion[0] = collector.collectorMajor;
  block.CollectorVersion[1] = collector.collectorMinor;
  std::copy(std::begin(collector.firmware), std::end(collector.firmware), block.FirmwareVersion);
  const auto *raw = reinterpret_cast<const std::uint8_t *>(&block);
  return {raw, raw + sizeof block};
}

void ScriptedCollector::Attach(ScriptedBackend &backend, timing::VirtualClock &clock) {
  backend.onWrite = [this, &backend](const std::vector<std::uint8_t> &bytes) {
    if (IsPacket(bytes))
      AnswerPacket(*this, backend, bytes);
    else
      AnswerConsole(*this, backend, bytes);
  };
  // Time passes only for a read with nothing pending; a read that finds queued bytes leaves the
  // clock where it is.
  backend.onCall = [&backend, &clock](const DriverCall &call) {
    if (call.name == "FT_Read" && backend.rx.empty())
      clock.Advance(kReadTimeout);
  };
}

} // namespace kvl::test
