/*
 * Turns whatever CheckError throws into its text, so tests compare strings instead of catching.
 */
#include "tests/support/check_error_text.h"

#include "link/errors.h"

namespace kvl::test {

std::string CheckErrorText(TKVL5140Connection &connection) {
  try {
    connection.CheckError();
  } catch (const TKVL5140ConnError &error) {
    return error;
  }
  return "(nothing thrown)";
}

} // namespace kvl::test
