// Code page 1251 texts written as readable UTF-8 literals in the source and
// converted by the compiler: kCp1251<u8"Поиск">.Text is the five bytes
// CF EE E8 F1 EA and a NUL. The conversion knows ASCII and the Russian
// alphabet (А..я, Ё, ё); any other character, or malformed UTF-8, stops the
// build instead of storing a wrong byte.
#pragma once

#include <cstddef>

namespace kvl::text {

// A UTF-8 string literal as a template argument.
template <std::size_t N>
struct Utf8Literal {
  char8_t Units[N]{};
  constexpr Utf8Literal(const char8_t (&literal)[N]) {
    for (std::size_t i = 0; i < N; ++i) Units[i] = literal[i];
  }
};

// Not constexpr: reaching it during constant evaluation is the build error.
inline void Cp1251CannotEncode() {}

namespace detail {

// Cyrillic А..я are U+0410..U+044F and the bytes C0..FF; Ё and ё sit apart.
inline constexpr char32_t kCyrillicFirst = 0x0410;
inline constexpr char32_t kCyrillicLast = 0x044F;
inline constexpr unsigned kCyrillicFirstByte = 0xC0;
inline constexpr char32_t kCapitalIo = 0x0401;
inline constexpr char32_t kSmallIo = 0x0451;
inline constexpr unsigned kCapitalIoByte = 0xA8;
inline constexpr unsigned kSmallIoByte = 0xB8;

struct Decoded {
  char32_t Code;
  std::size_t Length;
};

// One character of two bytes at most: the repertoire needs no more.
constexpr Decoded DecodeAt(const char8_t *units, std::size_t at) {
  const unsigned lead = units[at];
  if (lead < 0x80) return {lead, 1};
  const unsigned trail = units[at + 1];
  if ((lead & 0xE0) != 0xC0 || (trail & 0xC0) != 0x80) Cp1251CannotEncode();
  return {static_cast<char32_t>((lead & 0x1F) << 6 | (trail & 0x3F)), 2};
}

constexpr char ToCp1251(char32_t code) {
  unsigned byte = 0;
  if (code < 0x80) {
    byte = static_cast<unsigned>(code);
  } else if (code >= kCyrillicFirst && code <= kCyrillicLast) {
    byte = kCyrillicFirstByte + static_cast<unsigned>(code - kCyrillicFirst);
  } else if (code == kCapitalIo) {
    byte = kCapitalIoByte;
  } else if (code == kSmallIo) {
    byte = kSmallIoByte;
  } else {
    Cp1251CannotEncode();
  }
  return static_cast<char>(static_cast<unsigned char>(byte));
}

// Characters of the literal, its closing NUL included.
template <std::size_t N>
constexpr std::size_t CountCharacters(const Utf8Literal<N> &literal) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < N; at += DecodeAt(literal.Units, at).Length) ++count;
  return count;
}

} // namespace detail

template <std::size_t M>
struct Cp1251Text {
  char Text[M]{};
};

template <Utf8Literal S>
constexpr auto ToCp1251Text() {
  Cp1251Text<detail::CountCharacters(S)> out;
  std::size_t to = 0;
  for (std::size_t at = 0; at < sizeof S.Units;) {
    const detail::Decoded d = detail::DecodeAt(S.Units, at);
    out.Text[to++] = detail::ToCp1251(d.Code);
    at += d.Length;
  }
  return out;
}

// The converted text, one byte per character, NUL-terminated, in static storage.
template <Utf8Literal S>
inline constexpr auto kCp1251 = ToCp1251Text<S>();

} // namespace kvl::text
