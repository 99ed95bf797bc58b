// The collector's outgoing bytes, in order: appended at the back, taken from
// the front. A vector with a read offset, so whole blocks move by memcpy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kvl::sim {

class ByteQueue {
public:
  void Append(std::span<const std::uint8_t> bytes);
  void Append(std::uint8_t byte);
  // Moves up to out.size() bytes from the front into out; returns how many.
  std::size_t Take(std::span<std::uint8_t> out);
  std::vector<std::uint8_t> TakeAll();
  // The queued bytes, front first, and the removal of the first n of them.
  std::span<const std::uint8_t> Front() const { return std::span(bytes_).subspan(head_); }
  void Drop(std::size_t n);
  void Clear();
  std::size_t Size() const { return bytes_.size() - head_; }
  bool Empty() const { return Size() == 0; }

private:
  std::vector<std::uint8_t> bytes_;
  std::size_t head_ = 0;
};

} // namespace kvl::sim
