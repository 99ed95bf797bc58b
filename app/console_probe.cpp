#include "app/console_probe.h"

#include <climits>
#include <cstring>

#include "link/connection.h"
#include "link/errors.h"
#include "platform/time_seam.h"

namespace {

constexpr char kEscape = '\x1b';
constexpr char kEscapeEnd = 'm';
constexpr int kLineCapacity = kConsoleLineSize - 1;
constexpr std::size_t kPromptLength = sizeof(kConsolePrompt) - 1;

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The conversion "%d" of formatted scanning, bounded: leading white space, an
// optional sign and the digits; a value beyond int saturates instead of being
// undefined. False when no digit follows.
bool ScanInt(const char *&p, std::int32_t &value) {
  const char *q = p;
  while (IsBlank(*q))
    ++q;
  bool negative = false;
  if (*q == '+' || *q == '-')
    negative = *q++ == '-';
  if (*q < '0' || *q > '9')
    return false;
  long long magnitude = 0;
  for (; *q >= '0' && *q <= '9'; ++q) {
    if (magnitude <= INT_MAX)
      magnitude = magnitude * 10 + (*q - '0');
  }
  if (negative)
    magnitude = -magnitude;
  value = static_cast<std::int32_t>(magnitude > INT_MAX ? INT_MAX : magnitude < INT_MIN ? INT_MIN : magnitude);
  p = q;
  return true;
}

// Matches a literal of a scanning format: white space in it matches any run
// of white space, none included; other characters match themselves.
bool ScanLiteral(const char *&p, const char *literal) {
  const char *q = p;
  for (; *literal != '\0'; ++literal) {
    if (IsBlank(*literal)) {
      while (IsBlank(*q))
        ++q;
    } else if (*q == *literal) {
      ++q;
    } else {
      return false;
    }
  }
  p = q;
  return true;
}

// Writes query, skips its echo and reads the answer line; false without one.
bool QueryConsole(FT_HANDLE handle, const char *query, char (&answer)[kConsoleLineSize]) {
  ConsoleWrite(handle, query);
  ConsoleReadLine(handle, answer); // the echo
  return ConsoleReadLine(handle, answer) > 0;
}

} // namespace

char *StripEscapes(const char *text) {
  static char output[kConsoleLineSize];
  const std::size_t length = std::strlen(text);
  std::size_t in = 0;
  std::size_t out = 0;
  while (in < length) {
    if (text[in] != kEscape) {
      if (out < static_cast<std::size_t>(kLineCapacity))
        output[out++] = text[in];
      ++in;
      continue;
    }
    // The escape character and the one after it, then all up to and
    // including the first 'm'; never past the end of the text.
    in = in + 2 < length ? in + 2 : length;
    while (in < length && text[in] != kEscapeEnd)
      ++in;
    if (in < length)
      ++in;
  }
  output[out] = '\0';
  return output;
}

int ConsoleReadLine(FT_HANDLE handle, char (&buffer)[kConsoleLineSize]) {
  const std::time_t start = kvl::timing::TimeOfDay();
  int length = 0;
  bool lineFeed = false;
  for (;;) {
    unsigned char byte = 0;
    DWORD received = 0;
    if (FT_Read(handle, &byte, 1, &received) != FT_OK)
      return -1;
    if (received == 1 && byte != '\r')
      buffer[length++] = static_cast<char>(byte);
    lineFeed = received == 1 && byte == '\n';
    if (length == static_cast<int>(kPromptLength) && std::memcmp(buffer, kConsolePrompt, kPromptLength) == 0) {
      length = 0;
      break;
    }
    if (kvl::timing::TimeOfDay() - start > kConsoleLineLimitSeconds)
      break;
    if (lineFeed || length == kLineCapacity)
      break;
  }
  buffer[length] = '\0';
  if (lineFeed) {
    const char *stripped = StripEscapes(buffer);
    const std::size_t strippedLength = std::strlen(stripped);
    std::memcpy(buffer, stripped, strippedLength + 1);
    length = static_cast<int>(strippedLength);
  }
  return length;
}

int ConsoleWrite(FT_HANDLE handle, const char *text) {
  DWORD written = 0;
  if (FT_Write(handle, text, static_cast<DWORD>(std::strlen(text)), &written) != FT_OK)
    return -1;
  return static_cast<int>(written);
}

int ReadCpuStepping(FT_HANDLE handle, std::int32_t *major, std::int32_t *minor) {
  *major = 0;
  *minor = 0;
  char answer[kConsoleLineSize];
  if (!QueryConsole(handle, kSteppingQuery, answer))
    return -1;
  const char *p = std::strstr(answer, "\t:");
  if (p == nullptr)
    return -1;
  if (ScanLiteral(p, "\t: "))
    ScanInt(p, *minor);
  *major = 0;
  return 0;
}

int ReadCpuRev(FT_HANDLE handle, std::int32_t *major, std::int32_t *minor) {
  *major = 0;
  *minor = 0;
  char answer[kConsoleLineSize];
  if (!QueryConsole(handle, kRevisionQuery, answer))
    return -1;
  const char *p = std::strstr(answer, "Rev. ");
  if (p == nullptr)
    return -1;
  if (ScanLiteral(p, "Rev. ") && ScanInt(p, *major) && ScanLiteral(p, "."))
    ScanInt(p, *minor);
  return 0;
}

bool ProbeCpuRevision(TKVL5140Connection &connection, std::int32_t &major, std::int32_t &minor) {
  major = -1;
  minor = -1;
  try {
    connection.SendRest();
  } catch (const TKVL5140ConnError &) {
    return false;
  }
  char line[kConsoleLineSize];
  const kvl::timing::TimePoint drainEnd = kvl::timing::Now() + kConsoleDrainLimit;
  while (ConsoleReadLine(connection.Handle, line) > 0 && kvl::timing::Now() < drainEnd) {
  }
  if (connection.FirmwareMajor() == 2)
    ReadCpuStepping(connection.Handle, &major, &minor);
  else
    ReadCpuRev(connection.Handle, &major, &minor);
  ConsoleWrite(connection.Handle, kConsoleClosingLine);
  return true;
}
