/*
 * Maps string ids to fixed English texts by a linear search of a nine-entry table; LoadStr returns
 * an empty string for an id that is not listed.
 */
#include "resources/string_table.h"

#include <array>

namespace {

struct StringEntry {
  int Id;
  const char *Text;
};

// The ids are not contiguous: 2 to 7, then 14 to 16.
constexpr std::array<StringEntry, 9> kStringTable = {{
    {2, "Collector is not connected to USB"},
    {3, "Model: "},
    {4, "Serial number: "},
    {5, "Collector version: "},
    {6, "Firmware version: "},
    {7, "Firmware download may lead to an inoperative collector if a communication error occurs.\n"
        "Continue with firmware download?"},
    {14, "Device"},
    {15, "KVL-5140 Firmware"},
    {16, "Version 2.3.2 English language"},
}};

} // namespace

std::string LoadStr(int id) {
  for (const StringEntry &entry : kStringTable) {
    if (entry.Id == id)
      return entry.Text;
  }
  return {};
}
