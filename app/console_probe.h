// The device's text console after "REST": read lines up to the prompt, ask
// /proc/cpuinfo for the CPU revision, hand the console back with "Test\n".
// These functions use the FTDI handle directly, outside the packet layer and
// without the link's lock: they run on the GUI thread while the worker waits.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/ftd2xx.h"

class TKVL5140Connection;

// Every line buffer: at most 255 characters and the terminating NUL.
inline constexpr int kConsoleLineSize = 256;
// A line ends when the time of day has moved on by more than this many whole
// seconds, so that a partial line followed by silence is returned.
inline constexpr long kConsoleLineLimitSeconds = 10;
// The whole drain before the query ends after this long even when the device
// keeps talking without ever showing its prompt, so that Find cannot hold the
// window for ever. Three line limits leave room for a slow banner.
inline constexpr std::chrono::seconds kConsoleDrainLimit{30};

inline constexpr const char kConsolePrompt[] = "root:~> ";
inline constexpr const char kSteppingQuery[] = "cat /proc/cpuinfo | grep stepping\n";
inline constexpr const char kRevisionQuery[] = "cat /proc/cpuinfo | grep Rev.\n";
inline constexpr const char kConsoleClosingLine[] = "Test\n";

// Drops escape sequences (the escape character up to an 'm'). The result is
// one static buffer, overwritten by the next call.
char *StripEscapes(const char *text);
// One console line into buffer: its length with the kept line feed, 0 at the
// prompt or after silence, -1 on a driver failure.
int ConsoleReadLine(FT_HANDLE handle, char (&buffer)[kConsoleLineSize]);
// Bytes written, or -1 on a driver failure.
int ConsoleWrite(FT_HANDLE handle, const char *text);
// The stepping query: 0 with minor set when the answer was found, else -1.
int ReadCpuStepping(FT_HANDLE handle, std::int32_t *major, std::int32_t *minor);
// The revision query ("Rev. x.y"): 0 when the answer was found, else -1.
int ReadCpuRev(FT_HANDLE handle, std::int32_t *major, std::int32_t *minor);

// "REST", the drain, the query chosen by the firmware major, "Test\n". Both
// values start at -1; false, with both left at -1, when "REST" failed.
bool ProbeCpuRevision(TKVL5140Connection &connection, std::int32_t &major, std::int32_t &minor);
