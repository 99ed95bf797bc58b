// The sixteen FTDI driver calls the loader uses, with the D2XX meaning of their
// arguments and statuses. Each call goes to the one backend installed for the
// process (driver_backend.h); nothing above this header knows which it is.
#pragma once

#include <cstdint>

using FT_HANDLE = void *;
using FT_STATUS = std::uint32_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using USHORT = std::uint16_t;
using UCHAR = std::uint8_t;
using FT_DEVICE = std::uint32_t;

inline constexpr FT_STATUS FT_OK = 0;
inline constexpr FT_STATUS FT_INVALID_HANDLE = 1;
inline constexpr FT_STATUS FT_DEVICE_NOT_FOUND = 2;
inline constexpr FT_STATUS FT_DEVICE_NOT_OPENED = 3;
inline constexpr FT_STATUS FT_IO_ERROR = 4;
inline constexpr FT_STATUS FT_INSUFFICIENT_RESOURCES = 5;
inline constexpr FT_STATUS FT_INVALID_PARAMETER = 6;
inline constexpr FT_STATUS FT_INVALID_BAUD_RATE = 7;
inline constexpr FT_STATUS FT_OTHER_ERROR = 18;

// FT_ListDevices and FT_OpenEx flags.
inline constexpr DWORD FT_OPEN_BY_SERIAL_NUMBER = 1;
inline constexpr DWORD FT_OPEN_BY_DESCRIPTION = 2;
inline constexpr DWORD FT_LIST_NUMBER_ONLY = 0x80000000;
inline constexpr DWORD FT_LIST_BY_INDEX = 0x40000000;
inline constexpr DWORD FT_LIST_ALL = 0x20000000;

inline constexpr UCHAR FT_BITS_8 = 8;
inline constexpr UCHAR FT_BITS_7 = 7;
inline constexpr UCHAR FT_STOP_BITS_1 = 0;
inline constexpr UCHAR FT_STOP_BITS_2 = 2;
inline constexpr UCHAR FT_PARITY_NONE = 0;
inline constexpr UCHAR FT_PARITY_ODD = 1;
inline constexpr UCHAR FT_PARITY_EVEN = 2;
inline constexpr UCHAR FT_PARITY_MARK = 3;
inline constexpr UCHAR FT_PARITY_SPACE = 4;

// The word lengths, stop bits and parities that FT_SetDataCharacteristics takes.
inline constexpr bool FT_ValidDataCharacteristics(UCHAR wordLength, UCHAR stopBits, UCHAR parity) {
  return (wordLength == FT_BITS_8 || wordLength == FT_BITS_7) &&
         (stopBits == FT_STOP_BITS_1 || stopBits == FT_STOP_BITS_2) && parity <= FT_PARITY_SPACE;
}

inline constexpr USHORT FT_FLOW_NONE = 0x0000;
inline constexpr USHORT FT_FLOW_RTS_CTS = 0x0100;

inline constexpr ULONG FT_PURGE_RX = 1;
inline constexpr ULONG FT_PURGE_TX = 2;

// Bit of the modem status word that reports CTS.
inline constexpr ULONG FT_MODEM_STATUS_CTS = 0x10;

inline constexpr FT_DEVICE FT_DEVICE_BM = 0;
inline constexpr FT_DEVICE FT_DEVICE_AM = 1;
inline constexpr FT_DEVICE FT_DEVICE_2232C = 4;
inline constexpr FT_DEVICE FT_DEVICE_232R = 5;
inline constexpr FT_DEVICE FT_DEVICE_2232H = 6;
inline constexpr FT_DEVICE FT_DEVICE_4232H = 7;
inline constexpr FT_DEVICE FT_DEVICE_232H = 8;
inline constexpr FT_DEVICE FT_DEVICE_X_SERIES = 9;
inline constexpr FT_DEVICE FT_DEVICE_UNKNOWN = 3;

// Room for one description or serial number, NUL included.
inline constexpr unsigned FT_DESCRIPTION_SIZE = 64;

// With FT_LIST_ALL | FT_OPEN_BY_DESCRIPTION: arg1 is an array of pointers to
// FT_DESCRIPTION_SIZE-byte buffers ended by a null pointer, arg2 a DWORD* that
// receives the number of attached devices. Descriptions are written only into
// the buffers the array offers. With FT_LIST_NUMBER_ONLY: arg1 is a DWORD*.
FT_STATUS FT_ListDevices(void *arg1, void *arg2, DWORD flags);
// With FT_OPEN_BY_DESCRIPTION: arg is the NUL-terminated USB description.
FT_STATUS FT_OpenEx(void *arg, DWORD flags, FT_HANDLE *handle);
FT_STATUS FT_Close(FT_HANDLE handle);
FT_STATUS FT_ResetDevice(FT_HANDLE handle);
FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, UCHAR milliseconds);
FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, ULONG inTransferSize, ULONG outTransferSize);
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, ULONG readTimeoutMs, ULONG writeTimeoutMs);
FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits, UCHAR parity);
FT_STATUS FT_GetModemStatus(FT_HANDLE handle, ULONG *modemStatus);
// serialNumber and description, when not null, receive FT_DESCRIPTION_SIZE bytes at most.
FT_STATUS FT_GetDeviceInfo(FT_HANDLE handle, FT_DEVICE *type, DWORD *id, char *serialNumber,
                           char *description, void *reserved);
FT_STATUS FT_SetFlowControl(FT_HANDLE handle, USHORT flowControl, UCHAR xon, UCHAR xoff);
FT_STATUS FT_SetBaudRate(FT_HANDLE handle, ULONG baudRate);
FT_STATUS FT_Purge(FT_HANDLE handle, ULONG mask);
// Blocks until count bytes have arrived or the read time-out has passed.
FT_STATUS FT_Read(FT_HANDLE handle, void *buffer, DWORD count, DWORD *bytesRead);
FT_STATUS FT_Write(FT_HANDLE handle, const void *buffer, DWORD count, DWORD *bytesWritten);
FT_STATUS FT_GetStatus(FT_HANDLE handle, DWORD *rxQueue, DWORD *txQueue, DWORD *eventStatus);
