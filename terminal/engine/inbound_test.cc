#include <gtest/gtest.h>

#include "terminal/engine/engine_fixture.h"

namespace qrv::enginetest {
namespace {

using namespace std::string_literals;

template <typename T>
class Inbound : public testing::Test {};
using Builds = testing::Types<Engine<false>, Engine<true>>;
TYPED_TEST_SUITE(Inbound, Builds);

template <typename E>
Bytes read_modified(Rig<E>& rig, const std::string& write) {
  rig.run(write);
  rig.keys({kEnterKey});
  rig.run("6\0\0"s);
  return rig.take_reply();
}

template <typename E>
Bytes read_buffer(Rig<E>& rig, const std::string& write) {
  rig.run(write);
  rig.run("2\0\0"s);
  return rig.take_reply();
}

TYPED_TEST(Inbound, ReadModified) {
  Rig<TypeParam> a;
  EXPECT_EQ(read_modified(a, "5B\0"s + "\x1D abc\x1D-def"), B("'\0\0"s));
  Rig<TypeParam> b;  // SF 'A': unprotected with its MDT on, no data
  EXPECT_EQ(read_modified(b, "5B\0"s + "\x11" + A(100) + "\x1D" "A\x11" + A(110) + "\x1D-"),
            B("'\0\0\x11"s + A(101)));
  Rig<TypeParam> c;  // unformatted: the non-null bytes without SBA
  EXPECT_EQ(read_modified(c, "5B\0"s + "ab\x11" + A(500) + "c"), B("'\0\0abc"s));
  Rig<TypeParam> d;  // the field of the last position: its address wraps to 0
  EXPECT_EQ(read_modified(d, "5B\0"s + "\x11" + A(1919) + "\x1D" "Axy\x1D-"),
            B("'\0\0\x11"s + A(0) + "xy"));
}

TYPED_TEST(Inbound, ReadBuffer) {
  Rig<TypeParam> a;  // first attribute at position 1: starts with the field order
  Bytes rb = read_buffer(a, "5B\0"s + "\x1D-ab");
  ASSERT_EQ(rb.size(), 3u + 2u + 1919u);
  EXPECT_EQ(Bytes(rb.begin(), rb.begin() + 7), B("-\0\0\x1D-ab"s));
  Rig<TypeParam> b;  // data before the first attribute, then the field order
  rb = read_buffer(b, "5B\0"s + "x\x1D y");
  EXPECT_EQ(Bytes(rb.begin(), rb.begin() + 7), B("-\0\0x\x1D y"s));
  EXPECT_EQ(rb.size(), 3u + 1920u + 1u);
  Rig<TypeParam> c;  // non-display: drawn blank, read back as sent
  rb = read_buffer(c, "5B\0"s + "\x1D<secret");
  EXPECT_EQ(std::string(rb.begin() + 5, rb.begin() + 11), "secret");
  EXPECT_EQ(c.row(0).substr(0, 7), "       ");
}

TYPED_TEST(Inbound, ReadBufferOfAScreenOfExtendedFieldsIsComplete) {
  Rig<TypeParam> rig;
  // every position an SFE attribute: protected intensified, colour, reverse, and (kept by
  // the double-byte build) the double-byte, creation and outlining pairs
  std::string one = "\x10\x06\xC0\x38\x42\xF1\x41\xF2\xFE\x01\x43\x38\xC2\x03"s;
  std::string write = "5B\0"s;
  for (int i = 0; i < 1920; ++i) write += one;
  ASSERT_LE(write.size(), 10000u + 20000u);
  // more than one request can carry: send it in pieces
  rig.run(write.substr(0, 3 + 700 * one.size()));
  for (size_t at = 3 + 700 * one.size(); at < write.size(); at += 700 * one.size()) {
    rig.run("1B\0"s + "\x11" + A(static_cast<uint32_t>((at - 3) / one.size())) +
            write.substr(at, 700 * one.size()));
  }
  EXPECT_EQ(rig.engine->format_state(), kFormatExtended);
  rig.run("2\0\0"s);
  Bytes rb = rig.take_reply();
  const bool db = std::is_same_v<TypeParam, Engine<true>>;
  const size_t per = db ? 14 : 8;
  ASSERT_EQ(rb.size(), 3 + 1920 * per);
  std::string expect = db ? "\x10\x06\xC0\x38\x42\xF1\x41\xF2\x43\x38\xFE\x01\xC2\x03"s
                          : "\x10\x03\xC0\x38\x42\xF1\x41\xF2"s;
  for (int i = 0; i < 1920; ++i) {
    ASSERT_EQ(std::string(rb.begin() + 3 + i * per, rb.begin() + 3 + (i + 1) * per), expect)
        << "field " << i;
  }
}

TYPED_TEST(Inbound, ReadBufferGivesBackEveryColourWithEachHighlight) {
  for (uint8_t colour = 0xF1; colour <= 0xF7; ++colour) {
    for (uint8_t highlight : {0, 0xF1, 0xF2, 0xF4}) {
      SCOPED_TRACE(std::to_string(colour) + " " + std::to_string(highlight));
      Rig<TypeParam> rig;
      std::string sfe = "\x10\x03\xC0 \x42"s + static_cast<char>(colour) + "\x41" +
                        static_cast<char>(highlight);
      rig.run("5B\0"s + sfe + "data");
      uint8_t c = 0, h = 0;
      rig.engine->read_back_attributes(1, &c, &h);
      EXPECT_EQ(c, colour);
      EXPECT_EQ(h, highlight);
      rig.run("2\0\0"s);
      Bytes rb = rig.take_reply();
      const std::string want =
          highlight == 0 ? "\x10\x02\xC0 \x42"s + static_cast<char>(colour) : sfe;
      ASSERT_GE(rb.size(), 3 + want.size());
      EXPECT_EQ(std::string(rb.begin() + 3, rb.begin() + 3 + static_cast<long>(want.size())), want);
    }
  }
}

TYPED_TEST(Inbound, ShortReadsAndTheReadBufferMarker) {
  Rig<TypeParam> rig;
  rig.run("5B\0"s + "\x1D" "Axy");
  rig.keys({kPA1});
  rig.run("6\0\0"s);
  EXPECT_EQ(rig.take_reply(), B("%\0\0"s));
  rig.run("2\0\0"s);  // read buffer keeps the whole buffer after a PA key
  EXPECT_EQ(rig.take_reply().size(), 3u + 2u + 1919u);
}

}  // namespace
}  // namespace qrv::enginetest
