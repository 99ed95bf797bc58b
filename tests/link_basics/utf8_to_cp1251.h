// The tests' own UTF-8 to code page 1251 decoder, written apart from the
// compile-time one so that a fault in either shows as a difference.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace link_basics_test {

inline std::string Utf8ToCp1251(std::u8string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    if ((lead >> 5) != 0x6 || i + 1 >= utf8.size()) throw std::invalid_argument("not a 2-byte sequence");
    const unsigned code = (lead & 0x1Fu) << 6 | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
    i += 2;
    if (code == 0x401) out += '\xA8';
    else if (code == 0x451) out += '\xB8';
    else if (code >= 0x410 && code <= 0x44F) out += static_cast<char>(code - 0x410 + 0xC0);
    else throw std::invalid_argument("outside the Russian alphabet");
  }
  return out;
}

} // namespace link_basics_test
