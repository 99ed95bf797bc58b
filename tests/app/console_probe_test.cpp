// The console probe over the scripted driver: line reading with its prompt,
// time limit and escape sequences, the two queries, and the whole probe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/console_probe.h"
#include "link/connection.h"
#include "link/messages.h"
#include "platform/time_seam.h"
#include "tests/app/support/scripted_collector.h"
#include "tests/support/scripted_backend.h"

namespace kvl::test {
namespace {

using std::string_literals::operator""s;
constexpr timing::Milliseconds kReadTimeout{1000};

template <typename Case> std::string CaseName(const ::testing::TestParamInfo<Case> &p) { return p.param.name; }

// ---- StripEscapes ----

struct StripCase {
  const char *name;
  std::string text;
  std::string expected;
};

class StripEscapesTest : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripEscapesTest, LeavesOutEscapeSequences) {
  EXPECT_EQ(StripEscapes(GetParam().text.c_str()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StripEscapesTest,
    ::testing::Values(StripCase{"ColouredLine", "\x1b[1;32mOK\x1b[0m\n", "OK\n"},
                      StripCase{"PlainLineKeepsItsLineFeed", "plain text\n", "plain text\n"},
                      StripCase{"OtherFinalLetterRunsToTheNextM", "\x1b[2Jhello mate\n", "ate\n"},
                      StripCase{"CharacterAfterEscapeIsSkippedEvenIfM", "a\x1bmXmb\n", "ab\n"},
                      StripCase{"EscapeBeforeTheLineFeedTakesIt", "abc\x1b\n", "abc"},
                      StripCase{"EscapeAtTheEnd", "abc\x1b", "abc"},
                      StripCase{"SequenceWithoutMTakesTheRest", "ab\x1b[0;1 no end\n", "ab"},
                      StripCase{"EmptyText", "", ""}),
    CaseName<StripCase>);

TEST(StripEscapes, NeverWritesPastItsBuffer) {
  const std::string longText(1000, 'x');
  EXPECT_EQ(std::string(StripEscapes(longText.c_str())).size(), 255u);
}

// ---- ConsoleReadLine ----

class ConsoleTest : public ::testing::Test {
protected:
  ConsoleTest() {
    SetMsgLanguage(1);
    // Nothing queued: the read waits its time-out, as the bridge does.
    backend->onCall = [this](const DriverCall &call) {
      if (call.name == "FT_Read" && backend->rx.empty())
        clock->Advance(kReadTimeout);
    };
    FT_HANDLE handle = nullptr;
    FT_OpenEx(const_cast<char *>("KVL-5140 Vibration Analyzer"), FT_OPEN_BY_DESCRIPTION, &handle);
    handle_ = handle;
  }
  std::string Remaining() { return {backend->rx.begin(), backend->rx.end()}; }

  ScopedScriptedBackend backend;
  timing::ScopedVirtualClock clock;
  FT_HANDLE handle_ = nullptr;
};

struct ReadLineCase {
  const char *name;
  std::string input;
  int result;
  std::string line;
  std::string remaining;
};

class ConsoleReadLineTest : public ConsoleTest, public ::testing::WithParamInterface<ReadLineCase> {};

TEST_P(ConsoleReadLineTest, ReturnsTheLine) {
  const ReadLineCase &c = GetParam();
  backend->QueueBytes(Bytes(c.input));
  char buffer[kConsoleLineSize];
  EXPECT_EQ(ConsoleReadLine(handle_, buffer), c.result);
  EXPECT_EQ(std::string(buffer), c.line);
  EXPECT_EQ(Remaining(), c.remaining);
}

const std::string k300(300, 'a');

INSTANTIATE_TEST_SUITE_P(
    Table, ConsoleReadLineTest,
    ::testing::Values(
        ReadLineCase{"EscapesAndCrLf", "\x1b[1;32mOK\x1b[0m\r\nnext", 3, "OK\n", "next"},
        ReadLineCase{"EmptyLineIsALineFeed", "\r\nnext", 1, "\n", "next"},
        ReadLineCase{"PromptAtLineStart", "root:~> rest", 0, "", "rest"},
        ReadLineCase{"PromptInsideALineIsText", "say root:~> \r\n", 13, "say root:~> \n", ""},
        ReadLineCase{"PromptBehindAnEscapeIsText", "\x1b[0mroot:~> \n", 9, "root:~> \n", ""},
        ReadLineCase{"LongLineCutAt255NotStripped", k300, 255, std::string(255, 'a'), std::string(45, 'a')},
        ReadLineCase{"NulCutsTheLine", "ab"s + '\0' + "cd\n", 2, "ab", ""},
        ReadLineCase{"EscapeEndingInAnotherLetter", "\x1b[2Jsome more\n", 7, "e more\n", ""}),
    CaseName<ReadLineCase>);

TEST_F(ConsoleTest, PartialLineThenSilenceEndsAfterTenWholeSeconds) {
  backend->QueueBytes(Bytes("\x1b[0mpart"));
  char buffer[kConsoleLineSize];
  const std::time_t start = timing::TimeOfDay();
  EXPECT_EQ(ConsoleReadLine(handle_, buffer), 8);
  EXPECT_EQ(std::string(buffer), "\x1b[0mpart"); // returned as stored
  EXPECT_EQ(timing::TimeOfDay() - start, 11);
  EXPECT_EQ(ConsoleReadLine(handle_, buffer), 0);
  EXPECT_EQ(std::string(buffer), "");
}

TEST_F(ConsoleTest, DriverFailureReturnsMinusOne) {
  backend->QueueBytes(Bytes("abc\n"));
  backend->Fail("FT_Read", FT_IO_ERROR);
  char buffer[kConsoleLineSize];
  EXPECT_EQ(ConsoleReadLine(handle_, buffer), -1);
}

TEST_F(ConsoleTest, WriteSendsTheTextWithoutItsNul) {
  EXPECT_EQ(ConsoleWrite(handle_, "Test\n"), 5);
  EXPECT_EQ(backend->Written(), Bytes("Test\n"));
  backend->Fail("FT_Write", FT_IO_ERROR);
  EXPECT_EQ(ConsoleWrite(handle_, "Test\n"), -1);
}

// Success with a count of 0: on a read it means nothing arrived, so the line
// goes on with the next byte; a write is not made again.
TEST_F(ConsoleTest, DriverReportingSuccessWithACountOf0) {
  backend->QueueBytes(Bytes("OK\r\n"));
  backend->shortRead = 0;
  char buffer[kConsoleLineSize];
  EXPECT_EQ(ConsoleReadLine(handle_, buffer), 3);
  EXPECT_EQ(std::string(buffer), "OK\n");
  EXPECT_EQ(backend->CountOf("FT_Read"), 5);

  backend->shortWrite = 0;
  EXPECT_EQ(ConsoleWrite(handle_, "Test\n"), 0);
  EXPECT_EQ(backend->CountOf("FT_Write"), 1);
}

// ---- the two queries ----

struct QueryCase {
  const char *name;
  bool stepping; // the stepping query, else the revision query
  std::string answer; // "" : no answer line at all
  int result;
  std::int32_t major;
  std::int32_t minor;
};

class QueryTest : public ConsoleTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryTest, PicksTheNumbers) {
  const QueryCase &c = GetParam();
  const char *query = c.stepping ? kSteppingQuery : kRevisionQuery;
  backend->onWrite = [&](const std::vector<std::uint8_t> &) {
    backend->QueueBytes(Bytes(std::string(query, std::strlen(query) - 1) + "\r\n"));
    if (!c.answer.empty())
      backend->QueueBytes(Bytes(c.answer + "\r\n"));
  };
  std::int32_t major = -7;
  std::int32_t minor = -7;
  const int result = c.stepping ? ReadCpuStepping(handle_, &major, &minor) : ReadCpuRev(handle_, &major, &minor);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(major, c.major);
  EXPECT_EQ(minor, c.minor);
  EXPECT_EQ(backend->Written(), Bytes(query));
}

INSTANTIATE_TEST_SUITE_P(
    Table, QueryTest,
    ::testing::Values(QueryCase{"Stepping6", true, "stepping\t: 6", 0, 0, 6},
                      QueryCase{"SteppingWithoutNumber", true, "stepping\t: none", 0, 0, 0},
                      QueryCase{"SteppingWithoutTabColon", true, "stepping : 6", -1, 0, 0},
                      QueryCase{"SteppingNoAnswer", true, "", -1, 0, 0},
                      QueryCase{"SteppingHugeNumberSaturates", true, "stepping\t: 99999999999", 0, 0, 2147483647},
                      QueryCase{"Rev1Dot5", false, "CPU revision\t: Rev. 1.5", 0, 1, 5},
                      QueryCase{"Rev2Alone", false, "Rev. 2", 0, 2, 0},
                      QueryCase{"RevWithoutNumbers", false, "Rev. x.5", 0, 0, 0},
                      QueryCase{"RevMissing", false, "Revision 1.5", -1, 0, 0},
                      QueryCase{"RevNoAnswer", false, "", -1, 0, 0}),
    CaseName<QueryCase>);

// ---- the probe on a connection ----

class ProbeTest : public ::testing::Test {
protected:
  ProbeTest() {
    SetMsgLanguage(1);
    collector.Attach(*backend, clock.clock());
  }
  void SetUp() override { ASSERT_TRUE(connection.Open()); }
  void SetFirmwareMajor(std::int32_t firmwareMajor) {
    connection.GinfValid = true;
    connection.Ginf.FirmwareVersion[0] = firmwareMajor;
  }

  ScopedScriptedBackend backend;
  timing::ScopedVirtualClock clock;
  ScriptedCollector collector;
  TKVL5140Connection connection;
  std::int32_t major = 0;
  std::int32_t minor = 0;
};

struct ChoiceCase {
  const char *name;
  std::int32_t firmwareMajor; // -1: no block read
  const char *query;
  std::int32_t major;
  std::int32_t minor;
};

class QueryChoiceTest : public ProbeTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(QueryChoiceTest, FirmwareMajorChoosesTheQuery) {
  const ChoiceCase &c = GetParam();
  collector.steppingAnswer = "stepping\t: 6";
  collector.revisionAnswer = "Rev. 1.4";
  if (c.firmwareMajor >= 0)
    SetFirmwareMajor(c.firmwareMajor);
  ASSERT_EQ(connection.FirmwareMajor(), c.firmwareMajor);
  EXPECT_TRUE(ProbeCpuRevision(connection, major, minor));
  EXPECT_EQ(collector.consoleWrites, (std::vector<std::string>{c.query, "Test\n"}));
  EXPECT_EQ(major, c.major);
  EXPECT_EQ(minor, c.minor);
}

INSTANTIATE_TEST_SUITE_P(Table, QueryChoiceTest,
                         ::testing::Values(ChoiceCase{"Major2Stepping", 2, kSteppingQuery, 0, 6},
                                           ChoiceCase{"Major3Revision", 3, kRevisionQuery, 1, 4},
                                           ChoiceCase{"Major0Revision", 0, kRevisionQuery, 1, 4},
                                           ChoiceCase{"NoBlockMinus1Revision", -1, kRevisionQuery, 1, 4}),
                         CaseName<ChoiceCase>);

TEST_F(ProbeTest, RestFailureLeavesMinusOneAndTouchesNoConsole) {
  backend->Fail("FT_Write", FT_IO_ERROR);
  EXPECT_FALSE(ProbeCpuRevision(connection, major, minor));
  EXPECT_EQ(major, -1);
  EXPECT_EQ(minor, -1);
  EXPECT_EQ(backend->CountOf("FT_Read"), 0);
}

TEST_F(ProbeTest, SilentConsoleEndsTheDrainBySilence) {
  collector.banner.clear();
  SetFirmwareMajor(2);
  backend->onWrite = [this](const std::vector<std::uint8_t> &bytes) {
    if (bytes.size() >= 12 && bytes[0] == 0x69) // REST answered, then the console is silent
      backend->QueueAnswer(0xFF, 0x35, {});
  };
  EXPECT_TRUE(ProbeCpuRevision(connection, major, minor));
  EXPECT_EQ(major, 0);
  EXPECT_EQ(minor, 0);
}

TEST_F(ProbeTest, DrainOfATalkerWithoutPromptEndsAtItsTimeLimit) {
  SetFirmwareMajor(2);
  // After REST the device talks one line a second and never shows its prompt.
  bool talking = false;
  backend->onWrite = [&](const std::vector<std::uint8_t> &bytes) {
    if (bytes.size() >= 12 && bytes[0] == 0x69) {
      backend->QueueAnswer(0xFF, 0x35, {});
      talking = true;
    }
  };
  backend->onCall = [&](const DriverCall &call) {
    if (talking && call.name == "FT_Read" && backend->rx.empty()) {
      clock->Advance(timing::Milliseconds(1000));
      backend->QueueBytes(Bytes("noise\r\n"));
    }
  };
  const timing::TimePoint start = timing::Now();
  EXPECT_TRUE(ProbeCpuRevision(connection, major, minor));
  const auto drained = timing::Now() - start;
  EXPECT_GE(drained, kConsoleDrainLimit);
  EXPECT_LT(drained, kConsoleDrainLimit + std::chrono::seconds(5));
  EXPECT_EQ(minor, 0); // the "answer" is noise
  backend->onCall = nullptr; // it refers to this test's locals
  backend->onWrite = nullptr;
}

// The last "REST" attempt gets a header that announces nearly 4 GiB. The read
// time-out that the exchange leaves on the driver stays that of the largest
// valid answer, so the console's one-byte reads that follow wait no longer.
TEST_F(ProbeTest, OversizeAnswerToTheLastRestLeavesTheConsoleReadsTheirNormalTimeOut) {
  constexpr std::uint64_t kLargestDataTimeoutMs = 32768 / 75 + 1000; // 1436
  // REST: three attempts, a header's time-out or the oversize wait each, two
  // pauses of a second; then three console lines (the drain, the echo, the
  // answer), each up to its 10-second limit, a second of rounding of the time
  // of day, and one more read.
  constexpr timing::Milliseconds kRestBound{3 * kLargestDataTimeoutMs + 2 * 1000};
  constexpr timing::Milliseconds kLineBound{(kConsoleLineLimitSeconds + 1) * 1000 + kLargestDataTimeoutMs};
  SetFirmwareMajor(2);
  int rests = 0;
  backend->onWrite = [&](const std::vector<std::uint8_t> &bytes) {
    if (bytes.size() >= 12 && bytes[0] == 0x69 && ++rests == 3)
      backend->QueueBytes({0x69, 0x58, 0xFF, 0x35, 0xF0, 0xFF, 0xFF, 0xFF, 0, 0, 0x85, 0x96});
  };
  // The bridge: a read that finds too little waits the time-out last set.
  std::uint64_t readTimeoutMs = 0;
  std::uint64_t longestConsoleWaitMs = 0;
  backend->onCall = [&](const DriverCall &call) {
    if (call.name == "FT_SetTimeouts")
      readTimeoutMs = call.args[0];
    if (call.name != "FT_Read" || backend->rx.size() >= call.args[0])
      return;
    clock->Advance(timing::Milliseconds(readTimeoutMs));
    if (call.args[0] == 1)
      longestConsoleWaitMs = std::max(longestConsoleWaitMs, readTimeoutMs);
  };
  const timing::TimePoint start = timing::Now();
  EXPECT_TRUE(ProbeCpuRevision(connection, major, minor));
  EXPECT_EQ(rests, 3);
  EXPECT_EQ(longestConsoleWaitMs, kLargestDataTimeoutMs);
  EXPECT_LE(timing::Now() - start, kRestBound + 3 * kLineBound);
  EXPECT_EQ(minor, 0); // a console that never spoke
  backend->onCall = nullptr; // they refer to this test's locals
  backend->onWrite = nullptr;
}

} // namespace
} // namespace kvl::test
