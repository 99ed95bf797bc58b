// The boot image that the form cannot open: this program registers no
// embedded resources, so the form's buffer finds none, or an empty one.
#include <gtest/gtest.h>

#include "app/main_form.h"
#include "platform/gui/application.h"
#include "platform/resources.h"
#include "tests/app/support/application_environment.h"
#include "tests/app/support/box_recorder.h"

namespace kvl::test {
namespace {

// The application without the embedded resources.
[[maybe_unused]] ::testing::Environment *const environment =
    ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

TEST(BootImage, MissingResourceIsShownAndTheProgramEndsAtItsFirstTurn) {
  Application->ClearTerminatedForTests();
  BoxRecorder boxes;
  TForm1 *form = nullptr;
  Application->CreateForm(form);
  EXPECT_EQ(boxes.boxes, (std::vector<RecordedBox>{{"Resource with boot image not found", "Error", 0x2010}}));
  EXPECT_EQ(form->BootImage, nullptr);
  EXPECT_NE(form->ThreadHandle, nullptr); // construction went on
  EXPECT_EQ(form->FindButton->text(), "Find");
  EXPECT_TRUE(Application->Terminated());
  Application->Run(); // shows the form and ends at once
  EXPECT_TRUE(form->isVisible());
}

TEST(BootImage, EmptyResourceHasAnUnknownSize) {
  Application->ClearTerminatedForTests();
  static const std::uint8_t nothing[1] = {};
  const resources::Entry empty{"KVL5140", "LOADBIN", nothing, 0};
  resources::AddResource(&empty);
  BoxRecorder boxes;
  {
    TForm1 form;
    EXPECT_EQ(boxes.boxes, (std::vector<RecordedBox>{{"Unknown size of boot image", "Error", 0x2010}}));
    EXPECT_EQ(form.BootImage, nullptr);
    EXPECT_TRUE(Application->Terminated());
  }
  resources::RemoveResource(&empty);
}

} // namespace
} // namespace kvl::test
