/*
 * Checks that kCp1251 turns a UTF-8 literal into code page 1251 bytes at compile time. Each
 * literal becomes one byte per character plus a closing NUL, and equal literals share one array.
 */
#include "link/cp1251_literal.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using kvl::text::kCp1251;

// One byte per character, with the closing NUL.
static_assert(sizeof kCp1251<u8"Поиск">.Text == 6);
// An empty literal keeps just its NUL.
static_assert(sizeof kCp1251<u8"">.Text == 1);
// Five characters, the Cyrillic one a single byte, plus NUL gives 6; control characters pass
// through unchanged.
static_assert(sizeof kCp1251<u8"a\tб\r\n">.Text == 6);

// Stops at the first NUL, so the comparison covers the converted text without its terminator.
std::string_view View(const char *text) { return text; }

TEST(Cp1251Literal, Conversion) {
  struct Case {
    const char *Converted;
    std::string_view Bytes;
  };
  const Case cases[] = {
      {kCp1251<u8"Поиск">.Text, "\xCF\xEE\xE8\xF1\xEA"},
      {kCp1251<u8"\t KVL-5140 %d\r\n">.Text, "\t KVL-5140 %d\r\n"},
      {kCp1251<u8"АЯаяЁё">.Text, "\xC0\xDF\xE0\xFF\xA8\xB8"},
      {kCp1251<u8"ПрС">.Text, "\xCF\xF0\xD1"},
      {kCp1251<u8"">.Text, ""},
  };
  for (const Case &c : cases) EXPECT_EQ(View(c.Converted), c.Bytes);
}

TEST(Cp1251Literal, SameTextSameStorage) {
  // Compares pointers, not contents: the same literal yields the same storage.
  EXPECT_EQ(kCp1251<u8"Выход">.Text, kCp1251<u8"Выход">.Text);
}

} // namespace
