// Texts reach the screen here and only here: the program's 8-bit texts are
// code page 1251 (Windows Cyrillic), Qt wants Unicode.
#pragma once

#include <QString>
#include <string_view>

namespace kvl::gui {

// Every byte maps to one character; the one unassigned byte (0x98) becomes
// U+FFFD. A NUL ends nothing: the view's length counts.
QString FromCp1251(std::string_view text);

} // namespace kvl::gui
