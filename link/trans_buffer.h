// Byte sources and sinks of the block transfers.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/resources.h"

class TBasicTransBuffer {
public:
  virtual std::int32_t Read(std::uint8_t *destination, std::int32_t count) = 0;
  virtual std::int32_t Write(const std::uint8_t *source, std::int32_t count) = 0;
  virtual std::int32_t Peek(std::uint8_t *destination, std::int32_t count);
  virtual std::uint32_t GetPosition() = 0;
  virtual void SetPosition(std::int32_t position) = 0;
  virtual std::uint32_t GetSize() = 0;

protected:
  ~TBasicTransBuffer() = default;
};

// A read-only buffer over a resource of the program's own file. Write
// compares instead of storing, so reading a device file back into it
// verifies the file against the resource.
class TResReadTransBuffer : public TBasicTransBuffer {
public:
  // Throws TBufferError (messages 22 to 25) when the resource is not usable.
  TResReadTransBuffer(const char *name, const char *type);
  std::int32_t Read(std::uint8_t *destination, std::int32_t count) override;
  // Throws TBufferError (message 21) on a difference; the position then stays.
  std::int32_t Write(const std::uint8_t *source, std::int32_t count) override;
  std::int32_t Peek(std::uint8_t *destination, std::int32_t count) override;
  std::uint32_t GetPosition() override;
  // Negative positions are ignored; others are clamped at the size.
  void SetPosition(std::int32_t position) override;
  std::uint32_t GetSize() override;
  virtual ~TResReadTransBuffer() = default;

private:
  // Bytes from the position that an operation of count may touch.
  std::uint32_t Available(std::int32_t count) const;

  // Written by the worker, read by the progress display without a lock.
  std::atomic<std::uint32_t> Position{0};
  kvl::resources::ResourceHandle MemHandle = nullptr;
  kvl::resources::ResourceInfo ResInfo = nullptr;
  const std::uint8_t *Data = nullptr;
  std::uint32_t Size = 0;
};
