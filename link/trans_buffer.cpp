/*
 * Reads, peeks and compares against a resource image in the program's own file, using one shared
 * position that each call either moves or keeps. Peek copies without moving, Read is Peek followed
 * by an advance, and Write checks the bytes against the image and advances only on a match.
 * Available bounds every access by what remains, so no call reaches past the image's end.
 */
#include "link/trans_buffer.h"

#include <algorithm>
#include <cstring>

#include "link/errors.h"
#include "link/messages.h"

using kvl::resources::FindResource;
using kvl::resources::LoadResource;
using kvl::resources::LockResource;
using kvl::resources::SizeofResource;

// The base version copies nothing and gives 0, so a buffer without its own Peek has nothing to
// look ahead at.
std::int32_t TBasicTransBuffer::Peek(std::uint8_t * /*destination*/, std::int32_t /*count*/) { return 0; }

// The resource stays where the program's image holds it: nothing is copied,
// and nothing acquired here needs releasing when a later step fails.
TResReadTransBuffer::TResReadTransBuffer(const char *name, const char *type) {
  // Each step needs the previous one's result, so they run in this order and stop at the first
  // failure, which leaves the object unconstructed.
  ResInfo = FindResource(name, type);
  if (!ResInfo)
    throw TBufferError(MSG(22));
  MemHandle = LoadResource(ResInfo);
  if (!MemHandle)
    throw TBufferError(MSG(23));
  Data = static_cast<const std::uint8_t *>(LockResource(MemHandle));
  if (!Data)
    throw TBufferError(MSG(24));
  Size = SizeofResource(ResInfo);
  if (Size == 0)
    throw TBufferError(MSG(25));
}

std::uint32_t TResReadTransBuffer::Available(std::int32_t count) const {
  const std::uint32_t position = Position.load(std::memory_order_relaxed);
  // A position at or past the size gives 0 rather than an unsigned wrap; for example, size 100,
  // position 90 and count 32 give 10. Callers reject a count of 0 or less first, because a
  // negative count cast to unsigned would let remaining win.
  const std::uint32_t remaining = position < Size ? Size - position : 0;
  return std::min(static_cast<std::uint32_t>(count), remaining);
}

std::int32_t TResReadTransBuffer::Read(std::uint8_t *destination, std::int32_t count) {
  // The qualified call binds Read to this class's Peek, even under a further override.
  const std::int32_t n = TResReadTransBuffer::Peek(destination, count);
  // The advance is the number of bytes actually copied, so a short read at the end leaves the
  // position at the size.
  Position.store(Position.load(std::memory_order_relaxed) + static_cast<std::uint32_t>(n), std::memory_order_relaxed);
  return n;
}

std::int32_t TResReadTransBuffer::Peek(std::uint8_t *destination, std::int32_t count) {
  if (count <= 0)
    return 0;
  const std::uint32_t n = Available(count);
  if (n > 0)
    std::memcpy(destination, Data + Position.load(std::memory_order_relaxed), n);
  return static_cast<std::int32_t>(n);
}

// Compares instead of storing; on a difference the position stays, so that
// the same block compared again is compared at the same place.
std::int32_t TResReadTransBuffer::Write(const std::uint8_t *source, std::int32_t count) {
  if (count <= 0)
    return 0;
  const std::uint32_t position = Position.load(std::memory_order_relaxed);
  const std::uint32_t n = Available(count);
  // Only bytes inside the image are compared. At the end the shortened count is returned, and
  // rx_stt_Read sees that as a count mismatch.
  if (n > 0 && std::memcmp(source, Data + position, n) != 0)
    throw TBufferError(MSG(21));
  Position.store(position + n, std::memory_order_relaxed);
  return static_cast<std::int32_t>(n);
}

std::uint32_t TResReadTransBuffer::GetPosition() { return Position.load(std::memory_order_relaxed); }

void TResReadTransBuffer::SetPosition(std::int32_t position) {
  if (position < 0)
    return;
  // For example, 500 on a resource of 300 bytes stores 300.
  Position.store(std::min(static_cast<std::uint32_t>(position), Size), std::memory_order_relaxed);
}

std::uint32_t TResReadTransBuffer::GetSize() { return Size; }
