// The application environment of a GUI test program, with the embedded boot
// image registered before the application is made.
#include "resources/embedded_resources.h"
#include "tests/app/support/application_environment.h"

namespace {

class GuiEnvironment : public kvl::test::ApplicationEnvironment {
public:
  void SetUp() override {
    kvl::resources::RegisterEmbeddedResources();
    ApplicationEnvironment::SetUp();
  }
};

[[maybe_unused]] ::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

} // namespace
