// One opened serial tty with the D2XX behaviour the link relies on: raw
// bytes, reads that wait for their count until the read time-out, writes
// bounded by the write time-out, queue counts from the kernel.
#pragma once

#include <memory>
#include <string>

#include "platform/ftd2xx.h"

namespace kvl::driver {

class TtyPort {
public:
  // Whether path names a tty, free or held by another program; when it does
  // not, reason (if given) receives why, e.g. "No such file or directory".
  static bool CanOpen(const std::string &path, std::string *reason = nullptr);
  // Opens path for this process alone and in raw mode (8 data bits, no flow
  // control, no echo, no line editing); null, with reason (if given) saying
  // why, when it cannot be opened, is no tty, or another program holds it.
  static std::unique_ptr<TtyPort> Open(const std::string &path, std::string *reason = nullptr);

  explicit TtyPort(int fd) : fd_(fd) {}
  ~TtyPort();
  TtyPort(const TtyPort &) = delete;
  TtyPort &operator=(const TtyPort &) = delete;

  FT_STATUS SetTimeouts(ULONG readMs, ULONG writeMs);
  FT_STATUS SetDataCharacteristics(UCHAR wordLength, UCHAR stopBits, UCHAR parity);
  FT_STATUS GetModemStatus(ULONG *modemStatus);
  FT_STATUS SetFlowControl(USHORT flowControl);
  FT_STATUS SetBaudRate(ULONG baudRate);
  FT_STATUS Purge(ULONG mask);
  FT_STATUS Read(void *buffer, DWORD count, DWORD *bytesRead);
  FT_STATUS Write(const void *buffer, DWORD count, DWORD *bytesWritten);
  FT_STATUS GetStatus(DWORD *rxQueue, DWORD *txQueue, DWORD *eventStatus);

private:
  // Takes the tty for this process: an advisory lock, then the kernel's
  // exclusive mode. Empty when taken, else why not.
  std::string TakeExclusively();
  template <typename Change> FT_STATUS UpdateTermios(Change change);
  FT_STATUS SetOtherSpeed(ULONG baudRate);
  // Waits until the tty is ready for events or the deadline's milliseconds
  // pass: FT_OK with ready telling which.
  FT_STATUS WaitFor(short events, int timeoutMs, bool &ready);
  // Moves count bytes by step(done), a read or a write of the bytes after the
  // first done, waiting for events while nothing moves, until all are through,
  // the tty fails or timeoutMs pass; transferred gets the count moved.
  template <typename Step>
  FT_STATUS Transfer(ULONG timeoutMs, short events, DWORD count, DWORD *transferred, Step step);

  int fd_;
  bool exclusive_ = false; // exclusive mode set by us, to be cleared at close
  ULONG readTimeoutMs_ = 0;
  ULONG writeTimeoutMs_ = 0;
};

} // namespace kvl::driver
