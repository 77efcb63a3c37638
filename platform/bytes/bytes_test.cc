/*
 * Runs the load and store functions through one table of cases, each pairing a value with the
 * bytes it must become in memory. The main test writes each value at every offset where it fits in
 * a pre-filled 12-byte buffer, then loads it back from there. Two further tests cover what the
 * table values do not show: the ignored top byte of a 24-bit store, and loads in which every bit
 * is set.
 */
#include "platform/bytes/bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace qrv {
namespace {

using Buffer = std::array<uint8_t, 12>;

// The fill byte 0xEE occurs in none of the expected images, so a missing write and a stray write
// both show.
Buffer filled() {
  Buffer b;
  b.fill(0xEE);
  return b;
}

struct Case {
  const char* name;
  int width;  // bytes written
  // The 16-bit and 24-bit functions are wrapped to take and give uint32_t, so that one loop can
  // drive all widths.
  void (*store)(void*, uint32_t);
  uint32_t (*load)(const void*);
  uint32_t value;
  std::array<uint8_t, 4> bytes;  // expected image, first `width` bytes
};

const Case kCases[] = {
    {"BE16", 2, [](void* p, uint32_t v) { store_be16(p, static_cast<uint16_t>(v)); },
     [](const void* p) -> uint32_t { return load_be16(p); }, 0xA1B2, {0xA1, 0xB2}},
    {"BE24", 3, [](void* p, uint32_t v) { store_be24(p, v); },
     [](const void* p) { return load_be24(p); }, 0xA1B2C3, {0xA1, 0xB2, 0xC3}},
    {"BE32", 4, [](void* p, uint32_t v) { store_be32(p, v); },
     [](const void* p) { return load_be32(p); }, 0xA1B2C3D4, {0xA1, 0xB2, 0xC3, 0xD4}},
    {"LE16", 2, [](void* p, uint32_t v) { store_le16(p, static_cast<uint16_t>(v)); },
     [](const void* p) -> uint32_t { return load_le16(p); }, 0xA1B2, {0xB2, 0xA1}},
    {"LE32", 4, [](void* p, uint32_t v) { store_le32(p, v); },
     [](const void* p) { return load_le32(p); }, 0xA1B2C3D4, {0xD4, 0xC3, 0xB2, 0xA1}},
};

// Every width at every offset of a buffer, odd ones included: the image is the expected
// byte order, nothing around it changes, and the load gives the value back.
TEST(ByteOrder, StoresAndLoadsAtAnyOffset) {
  for (const Case& c : kCases) {
    // The last offset is 12 - width: a 2-byte field is tried at 0 to 10, a 4-byte field at 0 to 8.
    for (int offset = 0; offset + c.width <= 12; ++offset) {
      SCOPED_TRACE(std::string(c.name) + " at offset " + std::to_string(offset));
      Buffer b = filled();
      c.store(b.data() + offset, c.value);
      for (int i = 0; i < 12; ++i) {
        if (i >= offset && i < offset + c.width) {
          EXPECT_EQ(b[i], c.bytes[i - offset]) << "byte " << i;
        } else {
          EXPECT_EQ(b[i], 0xEE) << "byte " << i << " outside the field changed";
        }
      }
      EXPECT_EQ(c.load(b.data() + offset), c.value);
    }
  }
}

TEST(ByteOrder, Be24IgnoresTheTopByteAndLeavesTheFourthAlone) {
  uint8_t b[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
  store_be24(b + 1, 0xFFABCDEF);
  EXPECT_EQ(b[0], 0x11);
  EXPECT_EQ(b[1], 0xAB);
  EXPECT_EQ(b[2], 0xCD);
  EXPECT_EQ(b[3], 0xEF);
  EXPECT_EQ(b[4], 0x55);
  EXPECT_EQ(load_be24(b + 1), 0xABCDEFu);
}

// Bytes of 0xFF would expose a sign extension in the shifts, for instance a 24-bit load whose top
// byte is not 0.
TEST(ByteOrder, HighBitsSurviveTheLoad) {
  const uint8_t ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(load_be16(ff + 1), 0xFFFFu);
  EXPECT_EQ(load_be32(ff), 0xFFFFFFFFu);
  EXPECT_EQ(load_le32(ff), 0xFFFFFFFFu);
  EXPECT_EQ(load_be24(ff), 0x00FFFFFFu);
}

}  // namespace
}  // namespace qrv
