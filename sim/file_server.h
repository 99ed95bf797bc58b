// The collector's device files and the lock-step transfers over them: a write
// request opens a file and DATA blocks fill it, acknowledged one by one; a read
// request sends block 1 and every acknowledgement the block after it. One
// transfer at a time; a new request ends the one before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/collector_config.h"

namespace kvl::sim {

// Answer codes, as on the wire.
inline constexpr std::uint8_t kAnsData = 0x34;
inline constexpr std::uint8_t kAnsAck = 0x35;
inline constexpr std::uint8_t kAnsError = 0x36;

struct Answer {
  std::uint8_t code = kAnsError;
  std::vector<std::uint8_t> data;
};

// An ERROR answer: the text and its closing NUL.
Answer ErrorAnswer(std::string_view text);

struct DeviceFile {
  std::vector<std::uint8_t> bytes;
  bool complete = false; // closed by an empty DATA block (or preset by a test)
};

// The six files the collector keeps.
bool IsDeviceFile(std::string_view name);

std::uint32_t NextBlock(std::uint32_t block);

class FileServer {
public:
  explicit FileServer(std::size_t maxFileSize) : maxFileSize_(maxFileSize) {}

  Answer WriteRequest(const std::string &name);
  Answer Data(std::uint32_t block, std::span<const std::uint8_t> bytes);
  // shape: how the read-back of that file differs from what is stored, if at all.
  Answer ReadRequest(const std::string &name, const std::optional<ReadBackShape> &shape);
  Answer Ack(std::uint32_t block);

  // Null when the file was never written nor preset.
  const DeviceFile *File(std::string_view name) const;
  void SetFile(const std::string &name, std::vector<std::uint8_t> bytes);
  const std::map<std::string, DeviceFile, std::less<>> &Files() const { return files_; }

private:
  struct Writing {
    std::string file;
    std::uint32_t expected = 1; // next block to store
    std::uint32_t last = 0;     // last block acknowledged: a repeat is acknowledged again
    bool closed = false;
  };
  struct Reading {
    std::vector<std::uint8_t> content; // as it goes out, shape applied
  };

  Answer BlockOf(std::uint32_t block) const;

  std::size_t maxFileSize_;
  std::map<std::string, DeviceFile, std::less<>> files_;
  std::optional<Writing> writing_;
  std::optional<Reading> reading_;
};

} // namespace kvl::sim
