// One application object for a GUI test program, made before the first test
// and destroyed after the last, titled as the program titles it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/gui/application.h"

namespace kvl::test {

class ApplicationEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    application_ = std::make_unique<TApplication>(argc_, argv_);
    Application->SetTitle("LoaderKVL5140");
  }
  void TearDown() override { application_.reset(); }

private:
  int argc_ = 1;
  char name_[16] = "kvl_gui_test";
  char *argv_[2] = {name_, nullptr};
  std::unique_ptr<TApplication> application_;
};

} // namespace kvl::test
