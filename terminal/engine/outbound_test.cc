/*
 * Checks what requests leave in the engine's buffers, once for each of the two builds. A table of
 * write streams is run one by one on fresh rigs and compared with the expected characters,
 * attributes, colours, cursor, format and message. The separate tests cover cut or out-of-range
 * orders, structured records, erase commands, reads and disconnects that depend on whether the
 * sender waits, and refused storage. Addresses in a stream count from 0 but the engine's positions
 * from 1, so data sent to A(10) is looked for at position 11.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "terminal/datastream/translate.h"
#include "terminal/engine/engine_fixture.h"

namespace qrv::enginetest {
namespace {

using namespace std::string_literals;

template <typename T>
class Outbound : public testing::Test {};
using Builds = testing::Types<Engine<false>, Engine<true>>;
TYPED_TEST_SUITE(Outbound, Builds);

// One outbound case on a 24 x 80 terminal: what the buffers hold afterwards.
struct Row {
  const char* name;
  // The whole request: command, WCC, a third byte, then the orders and data.
  std::string stream;
  int from;                 // first position of `received` (received bytes, X'00' as '.')
  std::string received;
  // The attribute's own position carries X'80' on top of the value repeated over its field: a
  // protected field reads X'A0' and then X'20'.
  std::vector<std::pair<int, uint8_t>> attributes;  // position, field attribute byte
  // An address from 0, unlike the positions above.
  int cursor;
  // In these rows 1 is a screen without attributes and 2 one with plain fields. It is 3 once a
  // field has a colour, or once data has replaced one attribute while others remain.
  int format;
  const char* message;
  // position, display attribute, drawing attribute (colour table offsets)
  std::vector<std::tuple<int, int, int>> looks = {};
};

// The s suffix keeps the X'00' third byte. Without it the string would end after two bytes and the
// first order would be taken for that byte.
const std::string kEW = "5B\0"s;  // erase/write, keyboard restore
const std::string kW = "1B\0"s;   // write, keyboard restore

// Stops are exclusive and wrap. From address 5 with stop 4, the repeat runs through the end of the
// screen to address 3 and leaves only address 4 empty; with stop 5 it fills everything. An address
// past the size moves one position on: after a at 0 the next is 1, so b lands at 2, and likewise c
// at 4. When Q replaces the attribute at position 4, the data behind it joins the protected field
// before it, so position 5 reads X'20'.
std::vector<Row> rows() {
  return {
      {"two_fields", kEW + "\x11" + A(0) + "\x1D-ABC\x11" + A(10) + "\x1D x", 1, ".ABC......"
       ".x", {{1, 0xA0}, {2, 0x20}, {4, 0x20}, {5, 0x20}, {11, 0x80}, {12, 0x00}}, 0, 2, "",
       {{1, 7, 15}, {2, -1, 7}, {11, 5, 15}, {12, -1, 5}, {1920, -1, 5}}},
      {"data_over_attribute_others_left",
       kEW + "\x11" + A(0) + "\x1D-AB\x1D XY\x11" + A(3) + "Q", 1, ".ABQXY",
       {{1, 0xA0}, {4, 0x20}, {5, 0x20}}, 0, 3, ""},
      {"data_over_the_only_attribute", kEW + "\x1D-AB\x11" + A(0) + "Z", 1, "ZAB",
       {{1, 0}, {2, 0}}, 0, 1, ""},
      {"sba_last_position_wraps", kEW + "\x11" + A(1919) + "XY", 1, "Y", {}, 0, 1, ""},
      {"ra_stop_one_below_current",
       kEW + "\x11" + A(5) + "\x14" + A(4) + "*", 4, "*.**", {}, 0, 1, ""},
      {"ra_stop_equal_current_fills_all",
       kEW + "\x11" + A(5) + "\x14" + A(5) + "*", 1, "********", {}, 0, 1, ""},
      {"eua_stop_one_below_current",
       kEW + "\x14" + A(8) + "a\x11" + A(2) + "\x12" + A(1), 1, ".a.......", {}, 0, 1, ""},
      {"eua_stop_equal_current", kEW + "\x14" + A(8) + "a\x11" + A(2) + "\x12" + A(2), 1,
       "........", {}, 0, 1, ""},
      {"eua_spares_protected",
       kEW + "\x1D-pp\x1D qq\x11" + A(0) + "\x12" + A(0), 1, ".pp...", {{1, 0xA0}, {4, 0x80}},
       0, 2, ""},
      {"ew_then_data_at_position_one", kEW + "hi", 1, "hi", {}, 0, 1, "", {{1, 5, 5}, {3, 5, 5}}},
      {"ewa_is_ew", "=B\0"s "hi", 1, "hi", {}, 0, 1, ""},
      {"write_starts_at_cursor", kEW + "\x11" + A(40) + "\x13" "ab", 41, "ab", {}, 40, 1, ""},
      {"wcc_blank_inhibits", "5 \0"s "x", 1, "x", {}, 0, 1, "INHIBIT INPUT"},
      {"sba_past_size_moves_one_on",
       kEW + "a\x11" + A(1920) + "b\x11" + A(4095) + "c", 1, "a.b.c", {}, 0, 1, ""},
      {"pt_passes_protected_fields",
       kEW + "\x1D" "0aa\x1D" "0bb\x1D cc\x11" + A(1) + "\x09Z", 1, ".aa.bb.Zc",
       {{1, 0xB0}, {4, 0xB0}, {7, 0x80}}, 0, 2, ""},
      {"field_wraps_from_last_position",
       kEW + "\x11" + A(1919) + "\x1D-ab", 1, "ab", {{1920, 0xA0}, {1, 0x20}, {2, 0x20},
       {3, 0x20}}, 0, 2, ""},
      {"ic_places_cursor", kEW + "\x11" + A(100) + "\x13", 1, "", {}, 100, 1, ""},
      {"sfe_field_with_colour", kEW + "\x10\x02\xC0-\x42\xF2" "ab", 1, ".ab",
       {{1, 0xA0}, {2, 0x20}}, 0, 3, "", {{1, 9, 15}, {2, -1, 9}}},
      {"controls_stored_as_themselves", kEW + "a\x0A" "b\x0D", 1, "a\nb\r", {}, 0, 1, ""},
  };
}

TYPED_TEST(Outbound, TableOfStreams) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    Rig<TypeParam> rig;
    rig.run(row.stream);
    auto& e = *rig.engine;
    // An empty expectation means the characters are not compared for that row.
    if (!row.received.empty()) {
      EXPECT_EQ(rig.received(row.from, row.from + static_cast<int>(row.received.size()) - 1),
                row.received);
    }
    for (auto [p, fa] : row.attributes) {
      EXPECT_EQ(e.field_attribute(p), fa) << "position " << p;
    }
    for (auto [p, display, drawing] : row.looks) {
      // -1 stands for a position whose display attribute is not compared; its drawing attribute
      // still is.
      if (display >= 0) {
        EXPECT_EQ(e.display_attribute(p), rig.colours[display]) << "position " << p;
      }
      EXPECT_EQ(e.drawing_attribute(p), rig.colours[drawing]) << "position " << p;
    }
    EXPECT_EQ(e.cursor_address(), row.cursor);
    EXPECT_EQ(e.format_state(), row.format);
    EXPECT_EQ(e.status_message(), row.message);
    EXPECT_EQ(rig.tb.request_length, 0u);
    EXPECT_TRUE(rig.host.live.empty()) << "the request was not freed";
  }
}

// No engine takes part. Translation works in place and must tell text from order operands in both
// directions, or addresses, counts and attribute bytes would not come back unchanged.
TYPED_TEST(Outbound, TranslatorRoundTripsEveryRow) {
  for (const Row& row : rows()) {
    Bytes req = B(row.stream);
    Bytes copy = req;
    ds::request_to_ebcdic(copy.data(), copy.size());
    ds::request_to_ascii(copy.data(), copy.size());
    EXPECT_EQ(copy, req) << row.name;
  }
}

TYPED_TEST(Outbound, SbaPastTheSizeIsTracedAndMovesOnePosition) {
  Rig<TypeParam> rig;
  rig.run(kEW + "a\x11" + A(1920) + "b");
  EXPECT_EQ(rig.received(1, 3), "a.b");
  EXPECT_TRUE(rig.host.traced("ersb"));
}

TYPED_TEST(Outbound, RaAndEuaStopsPastTheSizeWriteNothing) {
  Rig<TypeParam> rig;
  rig.run(kEW + "xy\x11" + A(0) + "\x14" + A(1920) + "*\x12" + A(4000));
  // Were the asterisk left in the stream as data, it would replace the x at address 0.
  EXPECT_EQ(rig.received(1, 3), "xy.");  // the refused RA still takes its character
}

TYPED_TEST(Outbound, EveryOrderCutAtTheEndStopsTheLoop) {
  // Each string is an order that lacks some of its operands, such as X'10' with a count of 2 but a
  // single pair, or X'11' with one address byte. Text written before the cut must stay.
  const std::string cuts[] = {"\x1D", "\x10", "\x10\x02", "\x10\x02\xC0-", "\x11",
                              "\x11" "A", "\x08", "\x08\x42", "\x06", "\x06\x01\x42",
                              "\x14", "\x14" + A(5), "\x12", "\x12 "};
  for (const std::string& cut : cuts) {
    Rig<TypeParam> rig;
    rig.run(kEW + "ab" + cut);
    EXPECT_EQ(rig.received(1, 2), "ab");
    EXPECT_TRUE(rig.host.live.empty());
  }
  // These are shorter than the three bytes before the orders, and must be consumed without a
  // disconnect.
  for (uint32_t n = 0; n < 3; ++n) {  // requests of length 0, 1 and 2
    Rig<TypeParam> rig;
    rig.run(Bytes(kEW.begin(), kEW.begin() + n));
    EXPECT_EQ(rig.tb.request_length, 0u);
    EXPECT_EQ(rig.engine->disconnect_flag(), kConnected);
  }
}

TYPED_TEST(Outbound, StructuredFieldSetsTheTerminalIdOnTheStatusLine) {
  Rig<TypeParam> rig;
  // two structured fields: an unknown one, then X'F0'; each length counts its header
  rig.run("\xF3" "B\0"s "\x77\x00\x05zz" "\xF0\x00\x07T123"s);
  // Length 5 skips the unknown record's three header bytes and "zz"; length 7 leaves four
  // characters for the id. If the first length were misread, the second record would not be found.
  EXPECT_EQ(rig.engine->status_line().substr(75, 4), "T123");
  EXPECT_EQ(rig.row(24).substr(75, 4), "T123");
}

TYPED_TEST(Outbound, EraseWriteAlternateErasesAsEraseWrite) {
  Rig<TypeParam> a, b;
  // Both rigs start with a field and stray data, so an incomplete erase by either command would
  // show.
  for (auto* rig : {&a, &b}) rig->run(kEW + "\x1D-old\x11" + A(500) + "zz");
  a.run("5B\0new"s);
  b.run("=B\0new"s);
  for (int p = 1; p <= 1920; ++p) {
    ASSERT_EQ(a.engine->received(p), b.engine->received(p)) << p;
    ASSERT_EQ(a.engine->field_attribute(p), b.engine->field_attribute(p)) << p;
  }
  // Position 4 held the d of "old"; a null there proves the erase, since "new" covers only the
  // first three.
  EXPECT_EQ(a.received(1, 4), "new.");
}

TYPED_TEST(Outbound, ResetMdtAndEraseAllUnprotected) {
  Rig<TypeParam> rig;
  rig.run(kEW + "\x1D" "A" "ab\x1D-pp");  // unprotected field with its MDT on
  EXPECT_EQ(rig.engine->field_attribute(1), 0x81);
  rig.run("1C\0"s);  // WCC X'03': restore and reset MDT
  EXPECT_EQ(rig.engine->field_attribute(1), 0x80);
  rig.run("?B\0"s);
  // Position 1 and position 4 are attributes and show as dots too, so just the a and b were erased
  // and the protected text stayed.
  EXPECT_EQ(rig.received(1, 6), "....pp");
  EXPECT_EQ(rig.engine->aid(), '-');
  // The cursor goes to the first unprotected data position, address 1, not to the attribute at 0.
  EXPECT_EQ(rig.engine->cursor_address(), 1);
}

TYPED_TEST(Outbound, ReadAfterWriteB6ErasesWritesWaitsAndAnswers) {
  Rig<TypeParam> rig;
  rig.run(kEW + "\x1D ZZZ\x1D-p");
  rig.type("hi");
  // Queued before the write, because this one request also waits for the operator and builds the
  // answer.
  rig.keys({kEnterKey});
  // X'B6' is X'80', erase unprotected first, plus X'36', the character '6' for a read modified
  // after the write.
  rig.run("1B\xB6"s + "\x11" + A(10) + "w");
  EXPECT_EQ(rig.received(2, 4), "hi.");  // erased, then typed
  // The w went into the protected field, so only the typed "hi" comes back, with the cursor behind
  // it at 3.
  EXPECT_EQ(rig.take_reply(), B("'"s + "\0\x03"s + "\x11" + A(1) + "hi"));
}

TYPED_TEST(Outbound, ReadsAreServedOnlyWhileTheSenderWaits) {
  Rig<TypeParam> rig;
  rig.run("6\0\0"s, kRequesterIdle);  // receive without a waiting sender
  EXPECT_EQ(rig.tb.request_length, 0u);
  EXPECT_TRUE(rig.host.traced("errc"));
  rig.run("2\0\0"s, kRequesterBusy);
  // Three leading bytes and 1920 positions, with no attribute on the screen to add more.
  EXPECT_EQ(rig.take_reply().size(), 1923u);
  rig.run("0\0\0"s, kRequesterIdle);  // disconnect in any state
  EXPECT_EQ(rig.engine->disconnect_flag(), kDisconnectRequested);
}

TYPED_TEST(Outbound, UnknownCommandsNoStorageAndUnreturnedReplies) {
  Rig<TypeParam> idle;
  // With nobody waiting an unknown command is dropped; with a waiting sender the same command ends
  // the connection in error.
  idle.run("X\0\0"s, kRequesterIdle);
  EXPECT_EQ(idle.engine->disconnect_flag(), kConnected);
  Rig<TypeParam> busy;
  busy.run("X\0\0"s, kRequesterBusy);
  EXPECT_EQ(busy.engine->disconnect_flag(), kDisconnectError);
  EXPECT_TRUE(busy.host.live.empty());
  Rig<TypeParam> nostore;
  // The read needs storage for its answer. When that is refused, the request must still be cleared
  // so that no stale pointer stays behind.
  nostore.host.refuse_storage = true;
  nostore.run("2\0\0"s);
  EXPECT_EQ(nostore.engine->disconnect_flag(), kDisconnectError);
  EXPECT_EQ(nostore.tb.request_length, 0u);
  EXPECT_EQ(nostore.tb.request, nullptr);
  Rig<TypeParam> unreturned;
  uint8_t element[3] = {};
  // The request slot is still occupied when the reply is handed back. The engine must leave the
  // element in place and disconnect in error instead of overwriting it.
  unreturned.tb.request = element;
  unreturned.tb.request_length = 3;
  unreturned.engine->build_read_buffer();
  unreturned.engine->hand_back();
  EXPECT_EQ(unreturned.engine->disconnect_flag(), kDisconnectError);
  EXPECT_EQ(unreturned.tb.request, element);
  EXPECT_TRUE(unreturned.host.traced("errt"));
}

TYPED_TEST(Outbound, GatewayMarksInByteTwoAreAnyOtherValue) {
  Rig<TypeParam> rig;
  rig.run("5B\0"s + "\x1D ab\x1D-pp");
  // Cleared so that the "errc" found below can only come from the next request.
  rig.host.traces.clear();
  rig.run("1B\x81"s);  // X'80' erases first; X'01' is no read command
  EXPECT_EQ(rig.received(2, 3), "..");
  EXPECT_EQ(rig.received(5, 6), "pp");
  EXPECT_TRUE(rig.host.traced("errc"));
  EXPECT_EQ(rig.tb.request_length, 0u);
  EXPECT_EQ(rig.engine->disconnect_flag(), kConnected);
}

TYPED_TEST(Outbound, LongRequestsAreCutToTheLimit) {
  Rig<TypeParam> rig;
  std::string big = kEW + std::string(20000, 'x');
  rig.run(big);
  // 20000 characters go round the 1920 positions more than ten times, so the last position is
  // filled as long as the cut leaves at least one full screen.
  EXPECT_EQ(rig.engine->received(1920), 'x');
  EXPECT_TRUE(rig.host.live.empty());
}

}  // namespace
}  // namespace qrv::enginetest
