// The stored error of a connection as the window's thread would see it.
#pragma once

#include <string>

#include "link/connection.h"

namespace kvl::test {

// The text that CheckError throws, or "(nothing thrown)".
std::string CheckErrorText(TKVL5140Connection &connection);

} // namespace kvl::test
