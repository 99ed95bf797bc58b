// Sees every message box the program asks for and answers it in place of
// the user: Yes to a question unless told otherwise, OK to the rest.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/gui/message_box.h"

namespace kvl::test {

struct RecordedBox {
  std::string text;
  std::string caption;
  unsigned flags = 0;
  bool operator==(const RecordedBox &) const = default;
};

inline std::ostream &operator<<(std::ostream &out, const RecordedBox &box) {
  return out << "{\"" << box.text << "\", \"" << box.caption << "\", 0x" << std::hex << box.flags << std::dec << "}";
}

class BoxRecorder {
public:
  BoxRecorder()
      : hook_([this](const gui::BoxRequest &request) -> std::optional<int> {
          boxes.push_back({request.text, request.caption, request.flags});
          if (onBox)
            onBox(boxes.back());
          if (answer)
            return answer(boxes.back());
          return (request.flags & 0xF) == MB_YESNO ? IDYES : IDOK;
        }) {}

  std::vector<RecordedBox> boxes;
  // Chooses the answer; unset: Yes to questions, OK to the rest. No answer
  // shows the real box, for the test to answer through its buttons.
  std::function<std::optional<int>(const RecordedBox &)> answer;
  // Called for each box before it is answered (to look at the window then).
  std::function<void(const RecordedBox &)> onBox;

private:
  gui::ScopedBoxHook hook_;
};

} // namespace kvl::test
