// What the write and the read-back transfer share: the start refusals, the
// request that names a device file, the block numbering and the texts made
// from an answer. Everything that reads an answer is bounded by its length.
#pragma once

#include <cstdint>
#include <string>

class TKVL5140Connection;

// Results of a request start that cannot go ahead.
inline constexpr std::int32_t kStartBusy = -1;
inline constexpr std::int32_t kStartBadFileType = -3;
inline constexpr std::int32_t kStartNoBuffer = -4;

// The refusal of a start on a connection that has no transfer buffer bound.
inline constexpr const char *kNoBufferText = "No transfer buffer is bound to the connection";

// The refusals both starts make, in this order: a transfer under way (text
// busyText), a file type outside the table (fileTypeText), no buffer bound.
// Gives the refusal's result with its text in err, or 0 when the start may go ahead.
std::int32_t RefuseStart(const TKVL5140Connection &connection, std::uint32_t fileType, const char *busyText,
                         const char *fileTypeText, std::string &err);

// Builds a request that names FileNames[fileType] with its closing NUL
// (WRQ or RRQ); fileType must be below FileCount().
void BuildFileRequest(TKVL5140Connection &connection, std::uint8_t cmd, std::uint32_t fileType);

// The block number after block: the next value, 0 skipped.
std::uint32_t NextBlock(std::uint32_t block);

// The device's text in an ERROR answer of length data bytes: up to its NUL,
// or all of the bytes when they hold none.
std::string DeviceErrorText(const std::uint8_t *data, std::uint32_t length);

// Message 37 with the answer code as two lower-case hex digits.
std::string ConfirmCodeText(std::uint8_t code);

// The error of an answer that a transfer step cannot take, from the
// connection's received answer: the device's text of an ERROR answer, else
// message 37 with the answer code.
std::string RejectedAnswerText(const TKVL5140Connection &connection);
