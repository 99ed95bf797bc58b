// What the transfer and identification tests share: a connection opened over
// the scripted backend under a virtual clock in a scratch working directory,
// test images as resources, and a small device side that answers each request
// as it is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/connection.h"
#include "platform/resources.h"
#include "platform/time_seam.h"
#include "tests/support/check_error_text.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/scripted_backend.h"

namespace kvl::test {

using Bytes = std::vector<std::uint8_t>;

// Names the cases of a table by their `name` field.
struct CaseName {
  template <typename Case> std::string operator()(const ::testing::TestParamInfo<Case> &p) const {
    return p.param.name;
  }
};

// A request as the link put it on the wire.
struct SentRequest {
  std::uint8_t cmd = 0;
  Bytes data;              // behind the header, CRC excluded
  bool wellFormed = false; // magics, length and CRC as the protocol wants them
  std::uint32_t BlockNumber() const; // the first four data bytes
};
SentRequest ParseRequest(const Bytes &wire);

Bytes Le32(std::uint32_t value);
// The block number followed by file bytes: the data of a DATA packet.
Bytes DataBlock(std::uint32_t block, const Bytes &fileBytes);
// Deterministic bytes that differ from block to block.
Bytes PatternBytes(std::size_t size, std::uint32_t seed = 1);
std::string ReadTextFile(const std::filesystem::path &path);

// Bytes registered as a resource for the lifetime of the object.
class TestImage {
public:
  static constexpr const char *kType = "TESTIMG";
  explicit TestImage(Bytes bytes);
  ~TestImage();
  TestImage(const TestImage &) = delete;
  TestImage &operator=(const TestImage &) = delete;
  const char *Name() const { return name_.c_str(); }
  const Bytes &bytes() const { return bytes_; }

private:
  std::string name_;
  Bytes bytes_;
  resources::Entry entry_{};
};

// The one buffer of size 0 (the resource buffer refuses an empty resource).
class EmptyBuffer final : public TBasicTransBuffer {
public:
  std::int32_t Read(std::uint8_t *, std::int32_t) override { return 0; }
  std::int32_t Write(const std::uint8_t *, std::int32_t) override { return 0; }
  std::uint32_t GetPosition() override { return 0; }
  void SetPosition(std::int32_t) override { ++setPositionCalls; }
  std::uint32_t GetSize() override { return 0; }
  int setPositionCalls = 0;
};

// The device side of the block transfers: acknowledges a write request with
// block 0 and every DATA block with its number; answers a read request with
// DATA block 1 of `file` and the ACK of block n with block n + 1 (empty past
// the end). `script` sees every request first and may answer it itself, or
// stay silent, by returning true.
class DeviceResponder {
public:
  explicit DeviceResponder(ScriptedBackend &backend);
  ~DeviceResponder();

  Bytes file;
  std::uint32_t readBlockBytes = kFileBytesPerBlock;
  // index counts the requests from 0.
  std::function<bool(const SentRequest &request, std::size_t index)> script;

  std::vector<SentRequest> requests;
  // The DATA requests that were written, in order (repeats included).
  std::vector<SentRequest> DataRequests() const;
  Bytes ReadBlock(std::uint32_t block) const;
  void Answer(std::uint8_t cmd, std::uint8_t ans, const Bytes &data) { backend_.QueueAnswer(cmd, ans, data); }

private:
  void OnWrite(const Bytes &wire);
  ScriptedBackend &backend_;
};

// Fails the test when the connection's lock is still held; another thread
// probes it, so a leaked lock shows as a failure instead of a hang.
void ExpectLockFree(TKVL5140Connection &link);

class LinkTest : public ::testing::Test {
protected:
  LinkTest();
  // Steps until the link is idle; gives the number of steps, or fails after limit.
  int RunToIdle(int limit = 1000);
  std::vector<timing::Milliseconds> Sleeps() { return clock->Sleeps(); }

  ScratchWorkingDirectory dir;
  ScopedScriptedBackend backend;
  timing::ScopedVirtualClock clock;
  TKVL5140Connection link;
  DeviceResponder device{*backend};
};

} // namespace kvl::test
