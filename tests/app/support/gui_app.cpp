// One application object for a GUI test program, made before the first test
// and destroyed after the last, with the embedded boot image registered.
#include <gtest/gtest.h>

#include "platform/gui/application.h"
#include "resources/embedded_resources.h"

namespace {

class GuiEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    kvl::resources::RegisterEmbeddedResources();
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

[[maybe_unused]] ::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

} // namespace
