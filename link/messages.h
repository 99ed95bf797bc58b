// The message catalogue: numbered texts in Russian (language 0, code page
// 1251 bytes) and English (language 1).
#pragma once

#include <cstdint>

struct MsgEntry {
  std::int32_t Id;
  const char *Text;
};

inline constexpr int kMsgCount = 41;

extern const MsgEntry *const MsgTables[2];
extern int Language;
extern char MsgFallback[36];

// The text of message id in the current language. An id the tables do not
// hold gives "UNKNOWN MESSAGE " and line, in one buffer shared by all lookups.
// Call sites pass their own __LINE__.
const char *GetMsg(int id, int line);

// 0 selects Russian, 1 English; any other value is ignored.
void SetMsgLanguage(int lang);

// GetMsg with the caller's line number.
#define MSG(id) GetMsg((id), __LINE__)
