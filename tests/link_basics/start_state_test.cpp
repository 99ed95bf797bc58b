// Nothing in this process selects a language or asks for an absent id first.
#include "link/messages.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(CatalogueAtStart, FallbackHoldsItsStartText) {
  static const char start[36] = "UNKNOWN MESSAGE                    ";
  static_assert(sizeof start == sizeof MsgFallback);
  EXPECT_EQ(std::memcmp(MsgFallback, start, sizeof start), 0);
  EXPECT_EQ(std::strlen(MsgFallback), 35u);
}

TEST(CatalogueAtStart, RussianBeforeAnyLanguageIsSelected) {
  EXPECT_EQ(Language, 0);
  EXPECT_STREQ(MSG(46), "\xCF\xEE\xE8\xF1\xEA");
  EXPECT_EQ(MSG(1)[0], '\xCF'); // П of Предупреждение
}

} // namespace
