// Closing the window while the collector floods and the worker keeps trying:
// the first close is answered No and the download goes on, the second Yes
// and the program ends once the worker's current exchange is through.
#pragma once

#include <QTimer>
#include <functional>
#include <optional>

#include "app/main_form.h"
#include "platform/time_seam.h"
#include "tests/app/support/box_recorder.h"

namespace kvl::test {

inline const RecordedBox kInterruptQuestion{"Interrupt load process?", "KVL-5140 Loader", MB_YESNO | MB_ICONQUESTION};

struct FloodClose {
  timing::TimePoint yesAt{};  // when Yes was given
  int triedAtSecondClose = 0; // requests the worker had sent into the flood by then
};

// Starts the download, confirmed, and closes the window each time `tried`
// (the requests sent since the flood began) has grown by two since the last
// close; returns when the download has ended.
inline FloodClose DownloadAndCloseTwiceDuringAFlood(TForm1 &form, BoxRecorder &boxes,
                                                    const std::function<int()> &tried) {
  FloodClose result;
  int closes = 0;
  int triedAtClose = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (closes < 2 && tried() >= triedAtClose + 2) {
      ++closes;
      triedAtClose = tried();
      result.triedAtSecondClose = triedAtClose;
      form.close();
    }
  });
  timer.start(0);
  int questions = 0;
  boxes.answer = [&](const RecordedBox &box) -> std::optional<int> {
    if (box != kInterruptQuestion)
      return IDYES;
    if (++questions == 1)
      return IDNO;
    result.yesAt = timing::Now();
    return IDYES;
  };
  form.LoadButton->click();
  boxes.answer = nullptr;
  return result;
}

} // namespace kvl::test
