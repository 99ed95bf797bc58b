// Fixtures shared by the connection tests: an opened connection over the
// scripted backend with a virtual clock.
#pragma once

#include <gtest/gtest.h>

#include "link/connection.h"
#include "link/messages.h"
#include "platform/time_seam.h"
#include "tests/support/scripted_backend.h"

namespace kvl::test {

// English texts, a virtual clock and a scripted device.
class ScriptedTest : public ::testing::Test {
protected:
  ScriptedTest() { SetMsgLanguage(1); }
  ScopedScriptedBackend backend;
  timing::ScopedVirtualClock clock;
};

// A connection opened against the scripted device, with the set-up calls forgotten.
class OpenedConnectionTest : public ScriptedTest {
protected:
  void SetUp() override {
    ASSERT_TRUE(connection.Open());
    backend->calls.clear();
  }
  TKVL5140Connection connection;
};

} // namespace kvl::test
