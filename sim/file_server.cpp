/*
 * Keeps the device files and runs one write or read transfer at a time. A write request empties
 * the named file and opens writing_; each in-sequence DATA block appends to the stored file, and
 * an empty block closes it. A read request copies the stored bytes, with the configured shape
 * applied, into reading_ and sends block 1; each ACK then brings the next block. Either kind of
 * request ends both transfers, and stored files stay in files_ across transfers.
 */
#include "sim/file_server.h"

#include <algorithm>
#include <array>

#include "sim/wire.h"

namespace kvl::sim {
namespace {

// Only these names pass WRQ and RRQ; SetFile does not check names.
constexpr std::array<std::string_view, 6> kDeviceFiles = {"kernel", "dev_info", "dev_caliber",
                                                          "sensor0", "sensor1", "swap"};
// Filler of the bytes that a longer read-back carries behind the file.
constexpr std::uint8_t kExtraByte = 0xA5;

Answer AckAnswer(std::uint32_t block) {
  Answer answer{kAnsAck, {}};
  AppendLe32(answer.data, block);
  return answer;
}

// Example: 10 bytes with lengthChange -3 give 7 bytes, -20 gives 0, and +2 gives 12 bytes ending
// in two 0xA5. The flip comes after the resize, so it can hit filler, and an offset past the end
// is ignored.
std::vector<std::uint8_t> Shaped(std::vector<std::uint8_t> content, const ReadBackShape &shape) {
  if (shape.lengthChange < 0)
    content.resize(content.size() - std::min(content.size(), static_cast<std::size_t>(-shape.lengthChange)));
  else
    content.resize(content.size() + static_cast<std::size_t>(shape.lengthChange), kExtraByte);
  if (shape.flipByteAt && *shape.flipByteAt < content.size())
    content[*shape.flipByteAt] = static_cast<std::uint8_t>(~content[*shape.flipByteAt]);
  return content;
}

} // namespace

Answer ErrorAnswer(std::string_view text) {
  Answer answer{kAnsError, std::vector<std::uint8_t>(text.begin(), text.end())};
  answer.data.push_back(0);
  return answer;
}

bool IsDeviceFile(std::string_view name) {
  return std::find(kDeviceFiles.begin(), kDeviceFiles.end(), name) != kDeviceFiles.end();
}

// The wrap skips 0, which only the WRQ's acknowledgement uses.
std::uint32_t NextBlock(std::uint32_t block) { return block == UINT32_MAX ? 1 : block + 1; }

Answer FileServer::WriteRequest(const std::string &name) {
  // Both transfers end even when the name is then refused.
  reading_.reset();
  writing_.reset();
  if (!IsDeviceFile(name))
    return ErrorAnswer("No such file: " + name);
  // The file is emptied before any data comes, so an abandoned write leaves it empty and not
  // complete.
  files_[name] = DeviceFile{};
  writing_ = Writing{name};
  return AckAnswer(0);
}

Answer FileServer::Data(std::uint32_t block, std::span<const std::uint8_t> bytes) {
  if (!writing_)
    return ErrorAnswer("No file open for writing");
  Writing &w = *writing_;
  // Checked before closed, so a repeated closing block is acknowledged too. Example: after block 3
  // is stored, a second DATA 3 is acknowledged without storing anything.
  if (block == w.last)
    return AckAnswer(block); // our acknowledgement was lost: the block is already stored
  if (w.closed || block != w.expected)
    return ErrorAnswer("Block out of sequence");
  DeviceFile &file = files_[w.file];
  if (bytes.empty()) {
    file.complete = true;
    w.closed = true;
  } else if (file.bytes.size() + bytes.size() > maxFileSize_) {
    // The write ends here, so later DATA blocks get "No file open for writing"; bytes already
    // stored stay.
    writing_.reset();
    return ErrorAnswer("No space left on device");
  } else {
    file.bytes.insert(file.bytes.end(), bytes.begin(), bytes.end());
  }
  w.last = block;
  w.expected = NextBlock(block);
  return AckAnswer(block);
}

Answer FileServer::ReadRequest(const std::string &name, const std::optional<ReadBackShape> &shape) {
  reading_.reset();
  writing_.reset();
  if (!IsDeviceFile(name))
    return ErrorAnswer("No such file: " + name);
  const DeviceFile *file = File(name);
  // A file never written reads as empty: block 1 carries no bytes.
  std::vector<std::uint8_t> content = file ? file->bytes : std::vector<std::uint8_t>{};
  if (shape && shape->file == name)
    content = Shaped(std::move(content), *shape);
  reading_ = Reading{std::move(content)};
  return BlockOf(1);
}

// Every acknowledgement asks for the block after it, so a repeated one gets
// its block again; the empty block behind the file's end may be asked for too.
Answer FileServer::Ack(std::uint32_t block) {
  if (!reading_)
    return ErrorAnswer("No file open for reading");
  // Block 0 is special-cased because block - 1 would wrap. Example with block size B and 2.5B
  // bytes: ACK 3 starts at 2B and brings the empty block 4, while ACK 4 starts at 3B and gets an
  // error.
  const std::uint64_t start = block == 0 ? 0 : static_cast<std::uint64_t>(block - 1) * kFileBytesPerBlock;
  if (start > reading_->content.size())
    return ErrorAnswer("Block out of range");
  return BlockOf(NextBlock(block));
}

Answer FileServer::BlockOf(std::uint32_t block) const {
  const std::vector<std::uint8_t> &content = reading_->content;
  // Callers pass only NextBlock results or 1, never 0; a start past the end is clamped, so that
  // block is empty.
  const std::uint64_t start = static_cast<std::uint64_t>(block - 1) * kFileBytesPerBlock;
  const std::size_t from = static_cast<std::size_t>(std::min<std::uint64_t>(start, content.size()));
  const std::size_t to = std::min(content.size(), from + kFileBytesPerBlock);
  Answer answer{kAnsData, {}};
  answer.data.reserve(4 + (to - from));
  AppendLe32(answer.data, block);
  answer.data.insert(answer.data.end(), content.begin() + static_cast<std::ptrdiff_t>(from),
                     content.begin() + static_cast<std::ptrdiff_t>(to));
  return answer;
}

const DeviceFile *FileServer::File(std::string_view name) const {
  // The transparent comparator lets a string_view find a name without building a string.
  const auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second;
}

void FileServer::SetFile(const std::string &name, std::vector<std::uint8_t> bytes) {
  // A preset file counts as complete.
  files_[name] = DeviceFile{std::move(bytes), true};
}

} // namespace kvl::sim
