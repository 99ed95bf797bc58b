// The identification requests with their attempts and pauses, "REST", and
// the getters over the two identification blocks.
#include <cstring>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/errors.h"
#include "link/packet.h"
#include "tests/transfers/transfer_fixture.h"

namespace kvl::test {
namespace {

using ::testing::ElementsAre;
using timing::Milliseconds;

// The text expected from either identification request once all its attempts got no answer.
const char *const kNoId = "Failed to retrieve device ID.";

struct DevInfoFields {
  std::string model; // up to 40 bytes
  std::int32_t serial;
  std::uint8_t versions[4]; // bytes 60-63: collector minor, major, firmware minor, major
};

Bytes DevInfoAnswer(const DevInfoFields &f, std::size_t size = kDevInfoSize) {
  // The block starts zeroed, so a model shorter than 40 bytes ends with a NUL inside the model
  // field.
  Bytes block(size, 0);
  std::memcpy(block.data(), f.model.data(), std::min<std::size_t>(f.model.size(), 40));
  for (std::size_t i = 40; i < 56; ++i)
    block[i] = 'Z'; // no NUL behind a full model name
  StoreLe32(&block[56], static_cast<std::uint32_t>(f.serial));
  // Byte 60 is collector minor and byte 63 is firmware major. So {3, 2, 7, 1} gives collector
  // "2.3" and firmware "1.7" in the getter cases.
  std::memcpy(&block[60], f.versions, 4);
  return block;
}

struct GinfFields {
  std::int32_t serial;
  std::int32_t collector[2]; // major, minor
  std::int32_t firmware[3];  // major, minor, third
};

Bytes GinfAnswer(const GinfFields &f, std::size_t size = kGinfSize) {
  // Filling with 0xEE keeps every byte outside the six written fields non-zero, so a getter that
  // reads the wrong offset shows up.
  Bytes block(size, 0xEE);
  auto put = [&](std::size_t offset, std::int32_t value) { StoreLe32(&block[offset], static_cast<std::uint32_t>(value)); };
  put(16, f.serial);
  put(32, f.collector[0]);
  put(36, f.collector[1]);
  put(40, f.firmware[0]);
  put(44, f.firmware[1]);
  put(48, f.firmware[2]);
  return block;
}

bool IsText(const SentRequest &request, const char *text) {
  // The data must be exactly the four text bytes, with no terminator.
  return request.cmd == TEXTCMD && request.data == Bytes(text, text + 4);
}

class IdentificationTest : public LinkTest {
protected:
  std::optional<Bytes> identAnswer; // none: the device stays silent
  std::optional<Bytes> ginfAnswer;
  int silentAttempts = 0;           // attempts of each request that get no answer first

  void SetUp() override {
    device.script = [this](const SentRequest &request, std::size_t) {
      const std::optional<Bytes> *answer = nullptr;
      // attempts[1] counts IDENT and attempts[0] counts GINF, and only while an answer is
      // scripted. With silentAttempts 2, attempts 1 and 2 stay unanswered and the third gets the
      // block.
      if (request.cmd == IDENT)
        answer = &identAnswer;
      else if (IsText(request, "GINF"))
        answer = &ginfAnswer;
      // The answer code is not looked at; 0 shows that.
      if (answer && answer->has_value() && ++attempts[request.cmd == IDENT ? 1 : 0] > silentAttempts)
        device.Answer(request.cmd, 0, **answer);
      return true;
    };
  }
  // The counters are never reset inside a test, so a second read of the same request keeps
  // counting from where the first stopped.
  int attempts[2] = {0, 0};
};

TEST_F(IdentificationTest, RequestsGoOutInTheirWireFormAndKeepTheirBlocks) {
  identAnswer = DevInfoAnswer({"KVL-5140", 1234, {3, 2, 7, 1}});
  ginfAnswer = GinfAnswer({55, {2, 6}, {2, 0, 9}});

  link.ReadDevInfo();
  link.ReadGinf();

  const auto writes = backend->Writes();
  ASSERT_EQ(writes.size(), 2u);
  // The identification request must match this fixed byte form exactly, with no payload.
  EXPECT_EQ(writes[0], (Bytes{0x69, 0x58, 0x1E, 0, 0, 0, 0, 0, 0, 0, 0x85, 0x96}));
  const SentRequest ginf = ParseRequest(writes[1]);
  EXPECT_TRUE(ginf.wellFormed);
  EXPECT_TRUE(IsText(ginf, "GINF"));
  EXPECT_TRUE(link.DevInfoValid);
  EXPECT_TRUE(link.GinfValid);
  // Both blocks must be stored byte for byte as received, with no conversion.
  EXPECT_EQ(std::memcmp(&link.DevInfo, identAnswer->data(), kDevInfoSize), 0);
  EXPECT_EQ(std::memcmp(&link.Ginf, ginfAnswer->data(), kGinfSize), 0);
  EXPECT_EQ(link.Ginf.CollectorVersion[0], 2);
  // Both requests were answered at their first attempt, so no pause was taken.
  EXPECT_TRUE(Sleeps().empty());
}

struct GetterCase {
  const char *name;
  std::optional<DevInfoFields> devInfo;
  std::optional<GinfFields> ginf;
  std::string firmware;
  int major;
  std::string collector;
  std::string serial;
  std::string model;
};

class GetterTest : public IdentificationTest, public ::testing::WithParamInterface<GetterCase> {};

TEST_P(GetterTest, GettersPreferGinfThenTheIdentificationBlockThenFixedTexts) {
  const GetterCase &c = GetParam();
  if (c.devInfo) {
    identAnswer = DevInfoAnswer(*c.devInfo);
    link.ReadDevInfo();
  }
  if (c.ginf) {
    ginfAnswer = GinfAnswer(*c.ginf);
    link.ReadGinf();
  }

  EXPECT_STREQ(link.FirmwareVersionText(), c.firmware.c_str());
  EXPECT_EQ(link.FirmwareMajor(), c.major);
  EXPECT_STREQ(link.CollectorVersionText(), c.collector.c_str());
  EXPECT_STREQ(link.SerialText(), c.serial.c_str());
  EXPECT_STREQ(link.ModelText(), c.model.c_str());
}

const std::string kModel40 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";

// In "Both", GINF wins for firmware, collector and serial, while the model still comes from the
// identification block. In "NegativeGinfSerial", 0x80000001 read as int32 is -2147483647.
INSTANTIATE_TEST_SUITE_P(
    Blocks, GetterTest,
    ::testing::Values(
        GetterCase{"Neither", {}, {}, "?.?.?", -1, "?.?", "????", ""},
        GetterCase{"IdentificationOnly", DevInfoFields{"KVL-5140", 1234, {3, 2, 7, 1}}, {}, "1.7", 1, "2.3", "1234",
                   "KVL-5140"},
        GetterCase{"Both", DevInfoFields{"KVL-5140", 1234, {3, 2, 7, 1}}, GinfFields{98765, {2, 5}, {3, 1, 4}},
                   "3.1.4", 3, "2.5", "98765", "KVL-5140"},
        GetterCase{"GinfOnly", {}, GinfFields{7, {2, 6}, {2, 10, 11}}, "2.10.11", 2, "2.6", "7", ""},
        GetterCase{"ModelOf40WithoutNul", DevInfoFields{kModel40, -5, {0, 255, 0, 200}}, {}, "200.0", 200, "255.0",
                   "-5", kModel40},
        GetterCase{"NegativeGinfSerial", {}, GinfFields{static_cast<std::int32_t>(0x80000001u), {2, 5}, {1, 2, 3}},
                   "1.2.3", 1, "2.5", "-2147483647", ""}),
    CaseName{});

enum class Request { kDevInfo, kGinf };

class RetryTest : public IdentificationTest, public ::testing::WithParamInterface<Request> {
protected:
  // These helpers choose between the identification request and GINF by the test parameter, so
  // each retry test runs once for each request.
  void Read() { GetParam() == Request::kDevInfo ? link.ReadDevInfo() : link.ReadGinf(); }
  bool Valid() const { return GetParam() == Request::kDevInfo ? link.DevInfoValid : link.GinfValid; }
  void SetAnswer(Bytes bytes) { (GetParam() == Request::kDevInfo ? identAnswer : ginfAnswer) = std::move(bytes); }
  Bytes GoodAnswer() const {
    return GetParam() == Request::kDevInfo ? DevInfoAnswer({"M", 1, {1, 2, 3, 4}}) : GinfAnswer({1, {2, 5}, {1, 2, 3}});
  }
  std::size_t GoodSize() const { return GetParam() == Request::kDevInfo ? kDevInfoSize : kGinfSize; }
};

// The two pauses fall between the three attempts; none follows the last attempt.
TEST_P(RetryTest, SilentDeviceFailsAfterThreeIdenticalAttemptsAndTwoPausesOf100ms) {
  try {
    Read();
    ADD_FAILURE() << "no error thrown";
  } catch (const TKVL5140ConnError &error) {
    EXPECT_EQ(std::string(error), kNoId);
  }
  EXPECT_FALSE(Valid());
  // The retries resend the very same bytes, so the attempt is a repeat, not a new request.
  EXPECT_THAT(Sleeps(), ElementsAre(Milliseconds(100), Milliseconds(100)));
  const auto writes = backend->Writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_TRUE(ParseRequest(writes[0]).wellFormed);
  EXPECT_EQ(writes[1], writes[0]);
  EXPECT_EQ(writes[2], writes[0]);
  ExpectLockFree(link);
}

TEST_P(RetryTest, AnswerAtTheThirdAttemptIsKept) {
  SetAnswer(GoodAnswer());
  // The first two attempts stay silent and the third is answered, so there are still two pauses
  // but no error.
  silentAttempts = 2;

  Read();
  EXPECT_TRUE(Valid());
  EXPECT_EQ(backend->CountOf("FT_Write"), 3);
  EXPECT_THAT(Sleeps(), ElementsAre(Milliseconds(100), Milliseconds(100)));
}

TEST_P(RetryTest, AnswerOneByteShortFailsAtOnce) {
  Bytes answer = GoodAnswer();
  // A block one byte short is rejected at the first attempt, with no retry and no pause.
  answer.pop_back();
  SetAnswer(answer);

  EXPECT_THROW(Read(), TKVL5140ConnError);
  EXPECT_FALSE(Valid());
  EXPECT_EQ(backend->CountOf("FT_Write"), 1);
  EXPECT_TRUE(Sleeps().empty());
  ExpectLockFree(link);
}

TEST_P(RetryTest, DriverFailurePassesThroughAndFreesTheLock) {
  SetAnswer(GoodAnswer());
  // Every FT_Read fails, and the driver status appears in the thrown text.
  backend->Fail("FT_Read", FT_IO_ERROR);
  try {
    Read();
    ADD_FAILURE() << "no error thrown";
  } catch (const TKVL5140ConnError &error) {
    EXPECT_EQ(std::string(error), "Error while reading FTDI file code4");
  }
  EXPECT_FALSE(Valid());
  ExpectLockFree(link);
}

INSTANTIATE_TEST_SUITE_P(Requests, RetryTest, ::testing::Values(Request::kDevInfo, Request::kGinf),
                         [](const auto &p) { return std::string(p.param == Request::kDevInfo ? "Ident" : "Ginf"); });

TEST_F(IdentificationTest, FailedGinfAfterAGoodOneFallsBackToTheIdentificationBlock) {
  identAnswer = DevInfoAnswer({"KVL-5140", 1234, {3, 2, 7, 1}});
  ginfAnswer = GinfAnswer({98765, {2, 5}, {3, 1, 4}});
  link.ReadDevInfo();
  link.ReadGinf();
  ASSERT_STREQ(link.SerialText(), "98765");

  // With no GINF answer, the next ReadGinf throws and clears GinfValid. The getters then fall back
  // to the identification block still held.
  ginfAnswer.reset();
  EXPECT_THROW(link.ReadGinf(), TKVL5140ConnError);

  EXPECT_FALSE(link.GinfValid);
  EXPECT_TRUE(link.DevInfoValid);
  EXPECT_STREQ(link.SerialText(), "1234");
  EXPECT_STREQ(link.FirmwareVersionText(), "1.7");
  EXPECT_EQ(link.FirmwareMajor(), 1);
}

TEST_F(IdentificationTest, RestWithoutAnswerReturnsAfterThreeIdenticalAttemptsAndTwoPausesOf1000ms) {
  // Neither request is scripted to answer, so REST is never answered. It still returns without
  // throwing, after 1000 ms pauses instead of 100 ms.
  link.SendRest();

  EXPECT_THAT(Sleeps(), ElementsAre(Milliseconds(1000), Milliseconds(1000)));
  const auto writes = backend->Writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_TRUE(IsText(ParseRequest(writes[0]), "REST"));
  EXPECT_TRUE(ParseRequest(writes[0]).wellFormed);
  EXPECT_EQ(writes[1], writes[0]);
  EXPECT_EQ(writes[2], writes[0]);
  EXPECT_FALSE(link.DevInfoValid);
  EXPECT_FALSE(link.GinfValid);
  ExpectLockFree(link);
}

TEST_F(IdentificationTest, RestAnsweredAtOnceMakesOneAttempt) {
  // This replaces the SetUp script so that every request, REST included, gets an empty answer at
  // once.
  device.script = [&](const SentRequest &request, std::size_t) {
    device.Answer(request.cmd, 0, {});
    return true;
  };
  link.SendRest();
  EXPECT_EQ(backend->CountOf("FT_Write"), 1);
  EXPECT_TRUE(Sleeps().empty());
}

} // namespace
} // namespace kvl::test
