#include "sim/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace kvl::sim {

namespace {
// Taken bytes are moved out of the vector once they are this many and at least
// half of it, so a queue that is never quite emptied stays bounded.
constexpr std::size_t kCompactAt = 64 * 1024;
} // namespace

void ByteQueue::Append(std::span<const std::uint8_t> bytes) {
  if (head_ >= kCompactAt && head_ * 2 >= bytes_.size()) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void ByteQueue::Append(std::uint8_t byte) { Append(std::span<const std::uint8_t>(&byte, 1)); }

std::size_t ByteQueue::Take(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), Size());
  if (n != 0)
    std::memcpy(out.data(), bytes_.data() + head_, n);
  Drop(n);
  return n;
}

void ByteQueue::Drop(std::size_t n) {
  head_ += std::min(n, Size());
  if (head_ == bytes_.size())
    Clear();
}

std::vector<std::uint8_t> ByteQueue::TakeAll() {
  std::vector<std::uint8_t> all(bytes_.begin() + static_cast<std::ptrdiff_t>(head_), bytes_.end());
  Clear();
  return all;
}

void ByteQueue::Clear() {
  bytes_.clear();
  head_ = 0;
}

} // namespace kvl::sim
