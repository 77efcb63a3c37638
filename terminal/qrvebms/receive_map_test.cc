// Receive map, from the terminal and from an area, on a fixture region.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "global/storage.h"
#include "platform/codeset/codeset.h"
#include "terminal/qrvebms/testing/bms_fixture.h"

namespace qrv {
namespace {

using ReceiveMap = BmsFixture;

// Four fields of 6, 10, 5 and 5 positions with justify codes 1, 2, 3 and 0, one for each way of
// padding. They are listed in ascending position, as the field search requires.
MapSpec input_map() {
  MapSpec m;
  m.name = "INPUT";
  m.fields = {{2, 10, 6, kNumeric, "", 1},  {3, 10, 10, kUnprotected, "", 2},
              {4, 10, 5, kUnprotected, "", 3}, {5, 10, 5, kUnprotected, "", 0}};
  return m;
}

// An inbound field: SBA to the first data position of the field at (line, column).
std::string in(int line, int column, const std::string& data) {
  // Lines and columns count from 0 on an 80-column screen; the added 1 steps over the attribute,
  // so (2, 10) gives address 171.
  return "\x11" + A(static_cast<uint32_t>(line * 80 + column + 1)) + data;
}
// The Enter attention byte and a zero cursor address; the explicit length keeps the two nulls in
// the string.
const std::string kEnter = std::string("'\0\0", 3);

TEST_F(ReceiveMap, FieldsAreJustifiedByTheirCodes) {
  const MapSpec m = input_map();
  struct Row {
    const char* what;
    std::string stream;
    std::vector<std::string> texts;
    std::vector<uint16_t> lengths;
    std::vector<uint8_t> flags;
  };
  // Fields the stream doesn't mention are expected as nulls, not as their pad character.
  const std::string z5(5, '\0'), z6(6, '\0'), z10(10, '\0');
  const Row rows[] = {
      {"codes 1, 2, 3 and other", in(2, 10, "12") + in(3, 10, "AB") + in(4, 10, "xy") + in(5, 10, "7"),
       {"120000", "        AB", "xy   ", "00007"}, {2, 2, 2, 1}, {0, 0, 0, 0}},
      {"an address of no field is ignored", in(2, 12, "zz") + in(3, 10, "OK"),
       {z6, "        OK", z5, z5}, {0, 2, 0, 0}, {0, 0, 0, 0}},
      {"all nulls: flag X'80', length 0", in(2, 10, std::string(3, '\0')) + in(3, 10, "A"),
       {z6, "         A", z5, z5}, {0, 1, 0, 0}, {0x80, 0, 0, 0}},
      {"longer than the field", in(4, 10, "abcdefgh"), {z6, z10, "abcde", z5}, {0, 0, 5, 0},
       {0, 0, 0, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    begin("", {kEnter + r.stream});
    put_mapset("SET1", {m});
    Symbolic sym(m);
    // Filled with stars so that a field left uncleared by the parse would show up.
    std::memset(sym.data(), '*', sym.size());
    EXPECT_EQ(receive_map("INPUT", "SET1", sym.data()), 0u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(sym.text(i), r.texts[i]) << i;
      EXPECT_EQ(sym.length(i), r.lengths[i]) << i;
      EXPECT_EQ(sym.flag(i), r.flags[i]) << i;
    }
    std::vector<Seen> seen = end();
    ASSERT_GE(seen.size(), 1u);
    // The one request checked is a read modified, command 6, with two null bytes after it.
    EXPECT_EQ(seen[0].stream, S("6\0\0", 3));
    // Puts a new pipe into fds_ after the finished task, before the next row begins another.
    ASSERT_EQ(pipe(fds_), 0);
  }
}

TEST_F(ReceiveMap, NoModifiedFieldOrClearIsMapfailWithTheAid) {
  const MapSpec m = input_map();
  // Three ways to fail: Enter with no data, the Clear key, and data that doesn't start with a
  // buffer address.
  for (const std::string& answer : {kEnter, std::string("_\0\0", 3), kEnter + "XY"}) {
    begin("", {answer});
    put_mapset("SET1", {m});
    Symbolic sym(m);
    EXPECT_EQ(receive_map("INPUT", "SET1", sym.data()), 36u);
    EXPECT_EQ(rcode(), 4);
    // The attention byte is set before the MAPFAIL test, so it is there for each answer.
    EXPECT_EQ(h_.eib().eibaid, static_cast<uint8_t>(answer[0]));
    end();
    ASSERT_EQ(pipe(fds_), 0);
  }
}

TEST_F(ReceiveMap, MapfailWithALengthMovesTheRawData) {
  begin("", {kEnter + "RAWDATA"});
  put_mapset("SET1", {input_map()});
  char into[10] = {};
  uint8_t length[2];
  // Room for 4 of the 7 bytes: RAWD is moved, the length comes back as 4 and the fifth byte of the
  // area stays null.
  vosk_set_be16(length, 4);
  EXPECT_EQ(receive_map("INPUT", "SET1", into, nullptr, 0, 0, length), 36u);
  EXPECT_EQ(vosk_be16(length), 4);
  EXPECT_EQ(std::string(into, 5), std::string("RAWD\0", 5));
  end();
}

TEST_F(ReceiveMap, InputTranslationUnlessSuppressed) {
  const MapSpec m = input_map();
  // Option byte 6 X'02' suppresses the translation, so the same input arrives as ABC first and as
  // abc second.
  for (uint8_t o6 : {0, 0x02}) {
    begin("", {kEnter + in(4, 10, "abc")});
    h_.vector().input_translation = 1;
    put_mapset("SET1", {m});
    Symbolic sym(m);
    EXPECT_EQ(receive_map("INPUT", "SET1", sym.data(), nullptr, 0, o6), 0u);
    EXPECT_EQ(sym.text(2), o6 == 0 ? "ABC  " : "abc  ");
    // The vector is the fixture's, so the switch is put back before the task ends.
    h_.vector().input_translation = 0;
    end();
    ASSERT_EQ(pipe(fds_), 0);
  }
}

TEST_F(ReceiveMap, FromAnAreaInAnyOrderAndExtendedWithB) {
  MapSpec m = input_map();
  m.mode = 'B';
  m.colour = 'Y';
  begin("");
  put_mapset("SET1", {m});
  Symbolic sym(m);
  // Reversed, with an SFE before one field's data (skipped whole).
  const std::string area = in(5, 10, "5") + in(4, 10, "\x10\x02\xC0 \x42\xF2" "d") +
                           in(3, 10, "c") + in(2, 10, "1");
  // Field order doesn't matter, since every address is looked up on its own. The SFE with two
  // pairs takes 6 bytes, which leaves only d as data; its literal is split so that the hex escape
  // doesn't swallow the d.
  EXPECT_EQ(receive_map("INPUT", "SET1", sym.data(), &area), 0u);
  EXPECT_EQ(sym.text(0), "100000");
  EXPECT_EQ(sym.text(1), "         c");
  EXPECT_EQ(sym.text(2), "d    ");
  EXPECT_EQ(sym.text(3), "00005");
  // Header byte 11 'X': the basic parse, so the SFE counts as data.
  m.mode = 'X';
  put_mapset("SET1", {m});
  EXPECT_EQ(receive_map("INPUT", "SET1", sym.data(), &area), 0u);
  // The 6 SFE bytes and the d make 7 bytes of data, cut to the field's 5.
  EXPECT_EQ(sym.length(2), 5);
  // No buffer address first: MAPFAIL.
  const std::string bad = "abc";
  EXPECT_EQ(receive_map("INPUT", "SET1", sym.data(), &bad), 36u);
  end();
}

TEST_F(ReceiveMap, SetGivesTaskStorageAndAFailureMusr) {
  const MapSpec m = input_map();
  begin("");
  put_mapset("SET1", {m});
  const std::string area = in(2, 10, "9");
  void* p = nullptr;
  // With option byte 4 X'01' the third argument is the address of a pointer, which receives the
  // task storage.
  EXPECT_EQ(receive_map("INPUT", "SET1", &p, &area, 0x01), 0u);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(task_header(p)->type, 0xDE);
  // The first field's data follows its two length bytes and flag; 9 with code 1 is padded to
  // 900000.
  EXPECT_EQ(std::string(static_cast<char*>(p) + 3, 6), "900000");
  h_.fail_storage_after(0);
  EXPECT_EQ(receive_map("INPUT", "SET1", &p, &area, 0x01), 0u);
  // The pointer still held the first call's storage, so null here shows that the failing call
  // overwrote it.
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(abend(), "MUSR");
  // Turns the forced storage failure off again before the task ends.
  h_.fail_storage_after(-1);
  end();
}

// The terminal goes while the task converses with it: the task's read is answered with the
// end of input, and the task that asks again is abended ATNI rather than answered for ever.
TEST_F(ReceiveMap, ATaskWhoseTerminalWentAwayIsAbendedAtni) {
  struct Case {
    const char* what;
    bool map;
  };
  // Both commands run the same script: the first read gets the end of input, the second one
  // abends.
  for (const Case& k : {Case{"receive map", true}, Case{"terminal receive", false}}) {
    SCOPED_TRACE(k.what);
    begin("", {kTerminalGone});
    put_mapset("SET1", {input_map()});
    Symbolic sym(input_map());
    char into[100] = {};
    auto ask = [&] { return k.map ? receive_map("INPUT", "SET1", sym.data()) : receive(into, 100); };
    // Receive map turns the empty input into MAPFAIL, while terminal receive completes normally.
    EXPECT_EQ(ask(), k.map ? 36u : 0u);  // the end of input: no field
    EXPECT_EQ(h_.eib().eibaid, 0xFF);
    EXPECT_NE(abend(), "ATNI");
    ask();
    EXPECT_EQ(abend(), "ATNI");
    EXPECT_EQ(h_.block().state, kRequesterIdle);
    std::vector<Seen> seen = end();
    // Only the first read reached the terminal; the second was abended without sending another
    // request.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].state, kRequesterBusy);
    EXPECT_EQ(seen[0].stream, S("6\0\0", 3));
    // The abend code outlives the task in the vector, and a leftover ATNI would fail the next
    // case's check after its first read.
    std::memset(h_.vector().abend_code, 0, 4);
    ASSERT_EQ(pipe(fds_), 0);
  }
}

TEST_F(ReceiveMap, DuringAPageBuildIsRefused) {
  begin("");
  put_mapset("SET1", {input_map()});
  // Option X'80' in the fourth byte starts the page build that the receive below runs into.
  EXPECT_EQ(send_map("INPUT", "SET1", nullptr, {0, 0, 0, 0x80}), 0u);
  Symbolic sym(input_map());
  // No terminal answer is scripted, because the refusal comes before the map lookup and the read.
  EXPECT_EQ(receive_map("INPUT", "SET1", sym.data()), 16u);
  EXPECT_EQ(rcode(), 1);
  EXPECT_EQ(bms(0x180A, {}), 16u);  // purged with the refusal
  end();
}

}  // namespace
}  // namespace qrv
