// The link's two exception classes. Each is a string and nothing else: its
// contents are the message the window shows. Thrown by value, caught by reference.
#pragma once

#include <string>

class TKVL5140ConnError : public std::string {
public:
  explicit TKVL5140ConnError(const std::string &message) : std::string(message) {}
  explicit TKVL5140ConnError(const char *text) : std::string(text) {}
  // The text followed directly by the number in signed decimal, as driver
  // statuses are reported: no separator is put between them.
  TKVL5140ConnError(const char *text, int number) : std::string(text) { append(std::to_string(number)); }
};

class TBufferError : public std::string {
public:
  explicit TBufferError(const char *text) : std::string(text) {}
};
