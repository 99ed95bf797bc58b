// One implementation of the driver calls of ftd2xx.h. Exactly one backend
// serves a process; it is chosen on first use from KVL5140_DRIVER:
//   unset or "usb"  the real bridge over libftdi1
//   "tty:PATH"      a serial tty (a USB serial adapter or a pseudo-terminal)
//   "sim"           the simulated collector, in-process
// Tests install their own backend with InstallBackend. Backends report every
// failure as a nonzero FT_STATUS; they never throw or exit.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ftd2xx.h"

namespace kvl::driver {

class Backend {
public:
  virtual ~Backend() = default;

  // The USB description of every attached device, in order; FT_DEVICE_NOT_FOUND when none.
  virtual FT_STATUS ListDevices(std::vector<std::string> &descriptions) = 0;
  virtual FT_STATUS OpenByDescription(const char *description, FT_HANDLE *handle) = 0;
  virtual FT_STATUS Close(FT_HANDLE handle) = 0;
  virtual FT_STATUS ResetDevice(FT_HANDLE handle) = 0;
  virtual FT_STATUS SetLatencyTimer(FT_HANDLE handle, UCHAR milliseconds) = 0;
  virtual FT_STATUS SetUSBParameters(FT_HANDLE handle, ULONG inSize, ULONG outSize) = 0;
  virtual FT_STATUS SetTimeouts(FT_HANDLE handle, ULONG readMs, ULONG writeMs) = 0;
  virtual FT_STATUS SetDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits,
                                           UCHAR parity) = 0;
  virtual FT_STATUS GetModemStatus(FT_HANDLE handle, ULONG *modemStatus) = 0;
  // serialNumber and description receive at most FT_DESCRIPTION_SIZE bytes each.
  virtual FT_STATUS GetDeviceInfo(FT_HANDLE handle, FT_DEVICE *type, DWORD *id, std::string &serialNumber,
                                  std::string &description) = 0;
  virtual FT_STATUS SetFlowControl(FT_HANDLE handle, USHORT flowControl, UCHAR xon, UCHAR xoff) = 0;
  virtual FT_STATUS SetBaudRate(FT_HANDLE handle, ULONG baudRate) = 0;
  virtual FT_STATUS Purge(FT_HANDLE handle, ULONG mask) = 0;
  virtual FT_STATUS Read(FT_HANDLE handle, void *buffer, DWORD count, DWORD *bytesRead) = 0;
  virtual FT_STATUS Write(FT_HANDLE handle, const void *buffer, DWORD count, DWORD *bytesWritten) = 0;
  virtual FT_STATUS GetStatus(FT_HANDLE handle, DWORD *rxQueue, DWORD *txQueue, DWORD *eventStatus) = 0;
};

using BackendFactory = std::function<std::unique_ptr<Backend>(std::string_view argument)>;

// Makes a backend known under a name, as "sim" is made known by the simulated
// collector's library. The part of KVL5140_DRIVER after "name:" is the argument.
void RegisterBackendFactory(std::string name, BackendFactory factory);

// Replaces the process's backend (tests). Returns the one it replaced, if any.
std::unique_ptr<Backend> InstallBackend(std::unique_ptr<Backend> backend);

// The backend serving the process: the installed one, else the one that
// KVL5140_DRIVER names, made on first use. Null when the name is unknown,
// in which case every driver call answers FT_OTHER_ERROR.
Backend *CurrentBackend();

// The backend that a value of KVL5140_DRIVER names, made now. Null when the
// value names none, and then ReportUnusableSetting has said why.
std::unique_ptr<Backend> MakeBackend(std::string_view setting);

// The window shows only a driver status for a setting that cannot work
// ("No device connected", or a failed search), so the reason goes to standard
// error as one line: "KVL5140_DRIVER=SETTING: REASON". A backend says each
// cause once, through an UnusableReport.
void ReportUnusableSetting(std::string_view setting, std::string_view reason);

// Says once per cause why a backend's device cannot serve: the search asks on
// every Find, and a user who presses it again learns nothing from a repeated line.
class UnusableReport {
public:
  explicit UnusableReport(std::string setting) : setting_(std::move(setting)) {}
  void Say(const std::string &reason);

private:
  std::string setting_;
  std::mutex mutex_;
  std::set<std::string> said_;
};

std::unique_ptr<Backend> MakeUsbBackend();
std::unique_ptr<Backend> MakeTtyBackend(std::string_view path);

} // namespace kvl::driver
