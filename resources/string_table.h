// The program's string table: English texts by id.
#pragma once

#include <string>

// The text of id, or the empty text for an id the table does not hold.
std::string LoadStr(int id);
