// A fresh window over the scripted collector under a virtual clock, with
// every message box recorded.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "app/main_form.h"
#include "platform/gui/application.h"
#include "platform/time_seam.h"
#include "tests/app/support/box_recorder.h"
#include "tests/app/support/scripted_collector.h"
#include "tests/support/scripted_backend.h"

namespace kvl::test {

class ScriptedFormTest : public ::testing::Test {
protected:
  void SetUp() override {
    Application->ClearTerminatedForTests();
    form = std::make_unique<TForm1>();
    collector.Attach(*backend, clock.clock());
  }
  void TearDown() override { form.reset(); }

  timing::ScopedVirtualClock clock;
  ScopedScriptedBackend backend;
  ScriptedCollector collector;
  BoxRecorder boxes;
  std::unique_ptr<TForm1> form;
};

} // namespace kvl::test
