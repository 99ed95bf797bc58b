/*
 * Checks the two error classes: they are bare std::string subclasses, and a connection error built
 * from text and a number appends the number in decimal. The fixture puts the message language back
 * to 0 after each test, since these tests switch it.
 */
#include "link/errors.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <type_traits>

#include "link/messages.h"
#include "tests/link_basics/utf8_to_cp1251.h"

namespace {

// Each class is its string and nothing more.
static_assert(std::is_base_of_v<std::string, TKVL5140ConnError>);
static_assert(std::is_base_of_v<std::string, TBufferError>);
// Equal size and no vtable mean neither class adds any state beyond the string.
static_assert(sizeof(TKVL5140ConnError) == sizeof(std::string));
static_assert(sizeof(TBufferError) == sizeof(std::string));
static_assert(!std::is_polymorphic_v<TKVL5140ConnError> && !std::is_polymorphic_v<TBufferError>);

class ConnError : public ::testing::Test {
protected:
  // Language is global, so it is reset here to keep the later tests from seeing the last value
  // set.
  void TearDown() override { Language = 0; }
};

TEST_F(ConnError, DriverStatusFollowsMessage31) {
  SetMsgLanguage(1);
  // The English message ends in "code" without a blank, so the status attaches directly ("code4").
  // The Russian one ends in a blank, giving "код 4".
  EXPECT_EQ(TKVL5140ConnError(GetMsg(31, __LINE__), 4), "Error while writing into FTDI file code4");
  SetMsgLanguage(0);
  EXPECT_EQ(TKVL5140ConnError(GetMsg(31, __LINE__), 4),
            link_basics_test::Utf8ToCp1251(u8"Ошибка записи в файл FTDI код 4"));
}

// The number is appended after the text in decimal, sign included; the INT_MIN and INT_MAX cases
// check the extremes.
TEST_F(ConnError, TextAndNumber) {
  struct Case {
    const char *Text;
    int Number;
    const char *Message;
  };
  const Case cases[] = {
      {"", 17, "17"},
      {"status ", 0, "status 0"},
      {"code", -5, "code-5"},
      {"", INT_MIN, "-2147483648"},
      {"x", INT_MAX, "x2147483647"},
  };
  for (const Case &c : cases) EXPECT_EQ(TKVL5140ConnError(c.Text, c.Number), c.Message) << c.Message;
}

// Changing the source after construction leaves the error unchanged, so both constructors keep
// their own copy of the text.
TEST_F(ConnError, CopiesOfStringAndText) {
  std::string source = "Connection already binded";
  const TKVL5140ConnError fromString(source);
  source[0] = 'X';
  EXPECT_EQ(fromString, "Connection already binded");

  char text[] = "FTDI file overflow";
  const TKVL5140ConnError fromText(text);
  const TBufferError bufferError(text);
  text[0] = 'X';
  EXPECT_EQ(fromText, "FTDI file overflow");
  EXPECT_EQ(bufferError, "FTDI file overflow");
}

// The usual pattern in the code: thrown by value, caught by const reference, read with c_str().
TEST_F(ConnError, ThrownByValueCaughtByReference) {
  try {
    throw TKVL5140ConnError("Error while reading FTDI file code", 2);
  } catch (const TKVL5140ConnError &e) {
    EXPECT_STREQ(e.c_str(), "Error while reading FTDI file code2");
  }
}

} // namespace
