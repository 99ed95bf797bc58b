#include "link/connection.h"
#include "link/errors.h"

// One exchange of the current state: build, exchange, and evaluate a good
// answer. A bad or missing answer leaves the state as it was, so the next
// step runs the same builder again. In Idle no request is under way, and one
// that has ended is never sent again (a refused write request sent a second
// time would be carried out): the step exchanges nothing. While a write
// request waits for its acknowledgement the link is not idle, and each step
// sends it again.
int TKVL5140Connection::Step() {
  TConnectionLock lock(*this);
  if (IsIdle())
    return 0;
  (this->*TxState)();
  if (Transact(0) == 0) {
    const Handler evaluate = RxState.load();
    (this->*evaluate)();
  }
  return 0;
}

// The stored error stays: every call throws it again until a request start
// clears the flag.
void TKVL5140Connection::CheckError() {
  std::string text;
  {
    TConnectionLock lock(*this);
    if (!ErrorFlag)
      return;
    text = ErrorText;
  }
  throw TKVL5140ConnError(text);
}

bool TKVL5140Connection::IsIdle() const { return RxState.load() == &TKVL5140Connection::rx_stt_Idle; }

void TKVL5140Connection::SetIdle() {
  RxState.store(&TKVL5140Connection::rx_stt_Idle);
  TxState = &TKVL5140Connection::tx_stt_Idle;
}

void TKVL5140Connection::SetError(const char *text) {
  ErrorText = text;
  SetIdle();
  ErrorFlag = true;
}

void TKVL5140Connection::rx_stt_Idle() {}

void TKVL5140Connection::tx_stt_Idle() {}
