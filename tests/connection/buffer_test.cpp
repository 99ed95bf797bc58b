/*
 * Tests the resource-backed transfer buffer: reads, peeks and writes over a small patterned
 * resource; the block walk and block comparison over the embedded boot image; and the messages
 * thrown for unusable resources. A write here compares the given bytes with the resource instead
 * of storing them. On a mismatch it throws TBufferError and leaves the position where it was.
 */
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <numeric>
#include <vector>

#include "link/errors.h"
#include "link/messages.h"
#include "link/packet.h"
#include "link/trans_buffer.h"
#include "platform/resources.h"
#include "resources/embedded_resources.h"

namespace {

using kvl::resources::Entry;

// The boot image's size: 79 full blocks of kFileBytesPerBlock (32748) give 2587092, and 11272 more
// bytes give 2598364, as the block walk below expects.
constexpr std::uint32_t kImageSize = 2598364;

// A resource added to the table for the lifetime of the guard.
class ScopedResource {
public:
  // Adding in the constructor and removing in the destructor keeps the table from pointing at an
  // entry after its scope has ended.
  explicit ScopedResource(const Entry *entry) : entry_(entry) { kvl::resources::AddResource(entry_); }
  ~ScopedResource() { kvl::resources::RemoveResource(entry_); }
  ScopedResource(const ScopedResource &) = delete;
  ScopedResource &operator=(const ScopedResource &) = delete;

private:
  const Entry *entry_;
};

// A small resource with a known pattern, added for the tests that look at bytes.
class SmallBufferTest : public ::testing::Test {
protected:
  static constexpr std::int32_t kSize = 1000;

  SmallBufferTest() {
    SetMsgLanguage(1);
    // The buffer uses the bytes where they lie, so they may be filled after it is made.
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }

  const std::uint8_t *At(std::int32_t offset) const { return bytes.data() + offset; }

  // Declared before entry, registered and buffer, so it is initialised before them in member order
  // and destroyed after them.
  std::array<std::uint8_t, kSize> bytes{};
  Entry entry{"SMALL", "LOADBIN", bytes.data(), bytes.size()};
  // Registered before buffer is built, because the buffer looks the resource up when constructed,
  // and a missing one throws.
  ScopedResource registered{&entry};
  TResReadTransBuffer buffer{"SMALL", "LOADBIN"};
};

TEST_F(SmallBufferTest, CountsOfZeroAndBelowDoNothing) {
  buffer.SetPosition(10);
  std::uint8_t sink[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  const std::uint8_t differing[4] = {0, 0, 0, 0};
  // INT_MIN is the most negative count, where negating it or adding it to the position could
  // overflow.
  for (const std::int32_t count : {0, -1, INT_MIN}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(buffer.Read(sink, count), 0);
    EXPECT_EQ(buffer.Peek(sink, count), 0);
    EXPECT_EQ(buffer.Write(differing, count), 0); // compares nothing, never throws
    EXPECT_EQ(buffer.GetPosition(), 10u);
  }
  EXPECT_EQ(sink[0], 0xEE);
}

TEST_F(SmallBufferTest, AtTheEndNothingIsReadOrCompared) {
  // A position equal to the size is accepted and leaves nothing to read or compare.
  buffer.SetPosition(kSize);
  std::uint8_t sink[8] = {};
  const std::uint8_t differing[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(buffer.Read(sink, 8), 0);
  EXPECT_EQ(buffer.Peek(sink, 8), 0);
  EXPECT_EQ(buffer.Write(differing, 8), 0);
  EXPECT_EQ(buffer.GetPosition(), static_cast<std::uint32_t>(kSize));
}

TEST_F(SmallBufferTest, ReadCopiesAndMovesAndStopsAtTheEnd) {
  buffer.SetPosition(0);
  std::vector<std::uint8_t> sink(kSize + 10);
  EXPECT_EQ(buffer.Read(sink.data(), 600), 600);
  EXPECT_EQ(buffer.GetPosition(), 600u);
  // Only 400 bytes remain after position 600, so the second read returns 400 although 600 were
  // asked.
  EXPECT_EQ(buffer.Read(sink.data() + 600, 600), 400);
  EXPECT_EQ(buffer.GetPosition(), static_cast<std::uint32_t>(kSize));
  EXPECT_EQ(0, std::memcmp(sink.data(), bytes.data(), kSize));
}

TEST_F(SmallBufferTest, TwoPeeksGiveTheSameBytesAndLeaveThePosition) {
  buffer.SetPosition(100);
  std::array<std::uint8_t, 50> first{}, second{};
  EXPECT_EQ(buffer.Peek(first.data(), 50), 50);
  EXPECT_EQ(buffer.Peek(second.data(), 50), 50);
  EXPECT_EQ(first, second);
  EXPECT_EQ(0, std::memcmp(first.data(), At(100), 50));
  EXPECT_EQ(buffer.GetPosition(), 100u);
}

TEST_F(SmallBufferTest, SetPositionIgnoresNegativesAndClampsAtTheSize) {
  struct Case {
    std::int32_t argument;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {-1, 7}, {INT_MIN, 7}, {kSize + 1, kSize}, {INT_MAX, kSize}, {kSize, kSize}, {0, 0}, {999, 999},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.argument);
    buffer.SetPosition(7);
    buffer.SetPosition(c.argument);
    EXPECT_EQ(buffer.GetPosition(), c.expected);
  }
}

TEST_F(SmallBufferTest, OneDifferingByteThrowsAndKeepsThePosition) {
  buffer.SetPosition(200);
  std::vector<std::uint8_t> block(At(200), At(300));
  // Flipping the last bit of the last byte shows that the comparison covers the whole block, not a
  // prefix.
  block[99] ^= 0x01;
  try {
    buffer.Write(block.data(), 100);
    FAIL() << "no TBufferError";
  } catch (const TBufferError &error) {
    EXPECT_EQ(error, "Verified data mismatch");
  }
  EXPECT_EQ(buffer.GetPosition(), 200u);
  block[99] ^= 0x01; // the same block, mended, is compared at the same place
  EXPECT_EQ(buffer.Write(block.data(), 100), 100);
  EXPECT_EQ(buffer.GetPosition(), 300u);
}

TEST_F(SmallBufferTest, WritePastTheEndComparesUpToTheEnd) {
  buffer.SetPosition(kSize - 40);
  std::vector<std::uint8_t> block(At(kSize - 40), At(kSize));
  // Write returns 40, the bytes up to the end, and moves the position to the end.
  block.resize(100, 0xA5); // the 60 bytes beyond the end are not compared
  EXPECT_EQ(buffer.Write(block.data(), 100), 40);
  EXPECT_EQ(buffer.GetPosition(), static_cast<std::uint32_t>(kSize));
}

TEST_F(SmallBufferTest, BaseBufferPeekReturnsZeroAndTouchesNothing) {
  TBasicTransBuffer &base = buffer;
  std::uint8_t sink[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // The qualified call bypasses the override, so it is the base class's Peek that copies nothing
  // and returns 0.
  EXPECT_EQ(base.TBasicTransBuffer::Peek(sink, 4), 0);
  EXPECT_EQ(sink[0], 0xEE);
}

// The write side's steps over the boot image: peek a block, move on by a
// whole block whatever it held, until a peek yields nothing.
TEST(BootImageBuffer, BlockWalkGives79FullBlocksOneShortAndOneEmpty) {
  SetMsgLanguage(1);
  // Makes the boot image, named KVL5140 of type LOADBIN, findable by the buffer.
  kvl::resources::RegisterEmbeddedResources();
  TResReadTransBuffer image("KVL5140", "LOADBIN");
  ASSERT_EQ(image.GetSize(), kImageSize);
  image.SetPosition(0);
  std::vector<std::uint8_t> block(kFileBytesPerBlock);
  std::vector<std::int32_t> lengths;
  // n starts at -1 so the loop runs at least once. It stops after the peek that returns 0, and
  // that 0 is still recorded.
  for (std::int32_t n = -1; n != 0;) {
    n = image.Peek(block.data(), static_cast<std::int32_t>(kFileBytesPerBlock));
    lengths.push_back(n);
    // SetPosition clamps at the size, so the step past the short block lands on the size and the
    // next peek returns 0.
    image.SetPosition(static_cast<std::int32_t>(image.GetPosition() + kFileBytesPerBlock));
    // Stops the walk at 100 blocks if the peek never returns 0.
    ASSERT_LE(lengths.size(), 100u);
  }
  std::vector<std::int32_t> expected(79, static_cast<std::int32_t>(kFileBytesPerBlock));
  expected.push_back(11272);
  expected.push_back(0);
  EXPECT_EQ(lengths, expected);
  EXPECT_EQ(image.GetPosition(), kImageSize);
}

TEST(BootImageBuffer, ComparesTheWholeImageBlockByBlock) {
  SetMsgLanguage(1);
  kvl::resources::RegisterEmbeddedResources();
  const auto *info = kvl::resources::FindResource("KVL5140", "LOADBIN");
  ASSERT_NE(info, nullptr);
  // The resource's own bytes serve as the data written, so every block compared must match.
  const auto *data = static_cast<const std::uint8_t *>(kvl::resources::LockResource(kvl::resources::LoadResource(info)));
  TResReadTransBuffer image("KVL5140", "LOADBIN");
  image.SetPosition(0);
  std::uint32_t taken = 0;
  // taken grows by each Write's return. The short block adds 11272, and the call at the end adds 0
  // and ends the loop.
  for (std::int32_t n = -1; n != 0; taken += static_cast<std::uint32_t>(n))
    n = image.Write(data + taken, static_cast<std::int32_t>(kFileBytesPerBlock));
  EXPECT_EQ(taken, kImageSize);
  EXPECT_EQ(image.GetPosition(), kImageSize);
}

TEST(ResourceBufferConstruction, UnusableResourcesThrowTheirMessages) {
  SetMsgLanguage(1);
  static const std::uint8_t someBytes[16] = {1};
  // Each entry is wrong in one way only: ZERO has a pointer but size 0, and NULLDATA has a size
  // but no pointer.
  const Entry zeroSize{"ZERO", "LOADBIN", someBytes, 0};
  const Entry nullData{"NULLDATA", "LOADBIN", nullptr, 16};
  const ScopedResource zeroSizeAdded(&zeroSize), nullDataAdded(&nullData);
  struct Case {
    const char *name;
    const char *type;
    const char *message;
  };
  const Case cases[] = {
      {"MISSING", "LOADBIN", "Resource with boot image not found"},
      {"ZERO", "OTHER", "Resource with boot image not found"}, // found by name and type
      {"NULLDATA", "LOADBIN", "Failed to get boot image pointer"},
      {"ZERO", "LOADBIN", "Unknown size of boot image"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      TResReadTransBuffer buffer(c.name, c.type);
      ADD_FAILURE() << "no TBufferError";
    } catch (const TBufferError &error) {
      EXPECT_EQ(error, c.message);
    }
  }
}

} // namespace
