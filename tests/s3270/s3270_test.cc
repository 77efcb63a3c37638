// Side by side with s3270: each case's stream goes to s3270 through a loopback TN3270 host
// (translated to the EBCDIC form) and to our engine on the in-memory device; the screens,
// buffers, cursors, keyboard locks and, after the same keys, the inbound streams must agree.
//
// Known differences of design, each with its rule:
// - our inbound cursor is a binary number, s3270's 12-bit coded: theirs is decoded;
// - our short read carries the cursor: for CLEAR and PA keys only the AID is compared;
// - SA and modify field change nothing here: no case sends them;
// - our PT stops at protected non-numeric fields and nulls nothing: PT only right after an
//   order, onto an unprotected field;
// - our keyboard unlocks at each wait and with any function key: the host sends s3270
//   Reset() before typing; the lock is compared right after the write ("L" against
//   "INHIBIT INPUT");
// - our numeric fields take only digits and , - . /: cases type only those there; insert
//   overflow is compared by buffers;
// - colour is compared only where s3270 reports one (ours reads a base colour back);
//   highlight for blink, reverse and underscore;
// - typing past a field's end moves onto the next field's first data position when that
//   field is not autoskip (s3270 stays on the attribute): cases end fields before autoskip
//   fields or do not type past them;
// - delete shifts to the field end or the row end: case fields stay within a row;
// - s3270 fills skipped nulls with blanks when typing after them unless its blankFill is
//   off; a 3270 keeps the nulls: blankFill is switched off;
// - NL, CR, EM, FF, WSF, double-byte, the status line and print are not compared; one size
//   (model 2).
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "platform/codeset/codeset.h"
#include "terminal/datastream/datastream.h"
#include "terminal/datastream/translate.h"
#include "terminal/engine/engine_fixture.h"
#include "tests/s3270/harness.h"

namespace qrv::s3270 {
namespace {

using namespace std::string_literals;
using enginetest::A;
using enginetest::Rig;
using Ours = Engine<false>;

struct Key {
  std::string action;
  std::vector<KeyRecord> ours;
  int move_row = -1, move_column = -1;  // MoveCursor: ours by arrow keys
  bool short_read = false;
};

Key S(const std::string& text) {
  Key k{"String(\"" + text + "\")", {}};
  for (char c : text) k.ours.push_back(KeyRecord{'3', static_cast<uint8_t>(c), 0});
  return k;
}
Key F(const char* action, uint8_t code) { return Key{action, {KeyRecord{'1', code, 0}}}; }
Key Enter() { return Key{"Enter", {KeyRecord{'3', 10, 0}}}; }
Key PF(int n) {
  static const uint8_t codes[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 91, 92,
                                    61, 62, 13, 14, 15, 16, 17, 18, 19, 20, 93, 94};
  return Key{"PF(" + std::to_string(n) + ")", {KeyRecord{'1', codes[n - 1], 0}}};
}
Key PA(int n) {
  Key k{"PA(" + std::to_string(n) + ")", {KeyRecord{'1', static_cast<uint8_t>(70 + n), 0}}};
  k.short_read = true;
  return k;
}
Key Clear() {
  Key k{"Clear", {KeyRecord{'1', 65, 0}}};
  k.short_read = true;
  return k;
}
Key Move(int row, int column) {
  Key k{"MoveCursor(" + std::to_string(row) + "," + std::to_string(column) + ")", {}};
  k.move_row = row;
  k.move_column = column;
  return k;
}
const Key kTabK = F("Tab", 47), kBackTabK = F("BackTab", 48), kHomeK = F("Home", 46),
          kNewlineK = F("Newline", 41), kEraseEofK = F("EraseEOF", 54),
          kEraseInputK = F("EraseInput", 56), kDeleteK = F("Delete", 52),
          kInsertK = F("Insert", 51), kResetK = F("Reset()", 53);

struct Case {
  const char* name;
  std::vector<std::string> writes;  // ASCII-form requests; the last may read after writing
  std::vector<Key> keys;            // typed before the attention key
  Key aid;                          // empty action: no keys at all
};

const std::string kEW = "5B\0"s;

// Title; unprotected 81-90, autoskip 91, unprotected 95-99; numeric 161-165; unprotected
// 241-250 holding "abcdefgh"; the cursor at 81.
std::string form(const std::string& byte2 = "\0"s) {
  return "5B"s + byte2 + "\x11" + A(0) + "\x1D" "YTITLE\x1D-\x11" + A(80) + "\x1D \x11" +
         A(91) + "\x1D" "0AS\x1D \x11" + A(100) + "\x1D-\x11" + A(160) + "\x1D&\x11" + A(166) +
         "\x1D-\x11" + A(240) + "\x1D abcdefgh\x11" + A(251) + "\x1D-\x11" + A(81) + "\x13";
}

std::vector<Case> cases() {
  return {
      {"fields", {form()}, {}, {}},
      {"colours_and_highlights",
       {kEW + "\x10\x02\xC0 \x42\xF1" "blue\x10\x02\xC0-\x42\xF2" "red\x10\x02\xC0 \x42\xF3" +
        "pink\x10\x02\xC0 \x42\xF4" "green\x10\x02\xC0 \x42\xF5" "turq\x10\x02\xC0 \x42\xF6" +
        "yellow\x10\x02\xC0 \x42\xF7" "white\x10\x02\xC0 \x41\xF1" "blink\x10\x02\xC0 \x41\xF2" +
        "reverse\x10\x03\xC0 \x42\xF2\x41\xF4" "red under\x10\x02\xC0 \x41\xF4" +
        "under\x10\x01\xC0<" "hidden\x10\x01\xC0Y" "bright\x1D-"},
       {}, {}},
      {"wcc_blank_locks", {"5 \0"s "locked"}, {}, {}},
      {"ew_then_data_at_position_one", {kEW + "hello"}, {}, {}},
      {"write_starts_at_the_cursor", {kEW + "\x11" + A(100) + "\x13", "1B\0"s "here"}, {}, {}},
      {"ra_and_eua",
       {kEW + "\x11" + A(10) + "\x14" + A(9) + "*", "1B\0"s + "\x11" + A(200) + "\x1D \x11" +
        A(300) + "\x1D-xx\x11" + A(500) + "\x1D \x11" + A(190) + "\x12" + A(600)}, {}, {}},
      {"ra_whole_screen", {kEW + "\x11" + A(5) + "\x14" + A(5) + "#"}, {}, {}},
      {"sba_to_the_last_position", {kEW + "\x11" + A(1919) + "XY"}, {}, {}},
      {"field_wrapping_the_end", {kEW + "\x11" + A(1915) + "\x1D-wrap\x1D some"}, {}, {}},
      {"pt_after_orders",
       {kEW + "\x1D \x11" + A(20) + "\x1D \x11" + A(40) + "\x1D-\x11" + A(0) + "\x09P\x11" +
        A(5) + "\x09Q"}, {}, {}},
      {"reset_mdt", {form(), "1C\0"s}, {}, {}},
      {"erase_all_unprotected", {form(), "1B\0"s + "\x11" + A(81) + "typed", "?B\0"s}, {}, {}},
      {"type_tab_enter", {form("6")}, {S("abc"), kTabK, S("de"), kTabK, S("123")}, Enter()},
      {"autoskip_past_field_end", {form("6")}, {S("0123456789"), S("z")}, Enter()},
      {"backtab_home_newline", {form("6")},
       {kBackTabK, S("B"), kHomeK, S("H"), kNewlineK, S("4")}, PF(1)},
      {"erase_eof_erase_input_delete", {form("6")},
       {kNewlineK, kNewlineK, kDeleteK, kEraseEofK, kHomeK, S("x"), kEraseInputK, S("y")},
       PF(12)},
      {"erase_eof_mid_field", {form("6")}, {Move(3, 4), kEraseEofK}, PF(24)},
      {"insert_into_text", {form("6")}, {Move(3, 3), kInsertK, S("II")}, Enter()},
      {"insert_overflow_refused", {form("6")}, {Move(3, 3), kInsertK, S("III"), kResetK},
       Enter()},
      {"move_cursor_then_pf13", {form("6")}, {Move(1, 5), S("m")}, PF(13)},
      {"numeric_field_digits", {form("6")}, {kNewlineK, S("12/3")}, Enter()},
      {"pa1_short_read", {form("6")}, {S("x")}, PA(1)},
      {"clear_short_read", {form("6")}, {S("x")}, Clear()},
      {"erase_first_then_read", {form(), "1B\0"s + "\x11" + A(81) + "old", "1B\xB6"s},
       {S("new")}, Enter()},
  };
}

// The request as a 3270 record in the EBCDIC form: the command, the WCC and the orders.
Bytes record_of(const std::string& request) {
  Bytes r(request.begin(), request.end());
  ds::request_to_ebcdic(r.data(), r.size());
  static const std::pair<char, unsigned char> commands[] = {
      {'1', 0xF1}, {'5', 0xF5}, {'=', 0x7E}, {'?', 0x6F}, {'2', 0xF2}, {'6', 0xF6}};
  Bytes out;
  for (auto [a, e] : commands) {
    if (r[0] == static_cast<unsigned char>(a)) out.push_back(e);
  }
  if (r[0] == '?') return out;  // erase all unprotected has no WCC
  if (r.size() > 1) out.push_back(r[1]);
  if (r.size() > 3) out.insert(out.end(), r.begin() + 3, r.end());
  return out;
}

struct Position {
  bool attribute = false;
  unsigned value = 0;  // data byte (EBCDIC) or attribute bits
  int colour = 0, highlight = 0;
};

std::vector<Position> parse_read_buffer(const std::vector<std::string>& lines) {
  std::vector<Position> out;
  for (const std::string& line : lines) {
    std::stringstream s(line);
    for (std::string tok; s >> tok;) {
      Position p;
      if (tok.rfind("SF(", 0) == 0) {
        p.attribute = true;
        std::string inner = tok.substr(3, tok.size() - 4);
        std::stringstream pairs(inner);
        for (std::string kv; std::getline(pairs, kv, ',');) {
          auto eq = kv.find('=');
          unsigned key = std::stoul(kv.substr(0, eq), nullptr, 16);
          unsigned value = std::stoul(kv.substr(eq + 1), nullptr, 16);
          if (key == 0xC0) p.value = value & 0x3F;
          if (key == 0x42) p.colour = static_cast<int>(value);
          if (key == 0x41) p.highlight = static_cast<int>(value);
        }
      } else {
        p.value = std::stoul(tok, nullptr, 16);
      }
      out.push_back(p);
    }
  }
  return out;
}

// Compares s3270's screen, buffer, cursor and lock with ours.
void compare(Emulator& emu, Ours& ours, bool compare_lock, const char* when) {
  SCOPED_TRACE(when);
  std::vector<std::string> ascii, rb, cursor;
  std::string status;
  ASSERT_TRUE(emu.action("Ascii()", &ascii, &status));
  ASSERT_TRUE(emu.action("ReadBuffer(Ebcdic)", &rb, &status));
  ASSERT_TRUE(emu.action("Query(Cursor)", &cursor, &status));
  ASSERT_EQ(ascii.size(), 24u);
  for (int r = 0; r < 24; ++r) {
    std::string mine;
    for (int c = 0; c < 80; ++c) {
      uint8_t b = ours.displayed(r * 80 + c + 1);
      mine.push_back(b == 0 ? ' ' : static_cast<char>(b));
    }
    EXPECT_EQ(ascii[r], mine) << "row " << r;
  }
  std::vector<Position> theirs = parse_read_buffer(rb);
  ASSERT_EQ(theirs.size(), 1920u);
  int differences = 0;
  for (int p = 1; p <= 1920 && differences < 5; ++p) {
    const Position& t = theirs[p - 1];
    bool attr = (ours.field_attribute(p) & 0x80) != 0;
    bool same = attr == t.attribute;
    if (same && attr) {
      uint8_t colour, highlight;
      ours.read_back_attributes(p, &colour, &highlight);
      same = (ours.field_attribute(p) & 0x3F) == t.value;
      if (t.colour != 0 && t.colour != colour) same = false;
      bool theirs_shown = t.highlight == 0xF1 || t.highlight == 0xF2 || t.highlight == 0xF4;
      bool ours_shown = highlight == 0xF1 || highlight == 0xF2 || highlight == 0xF4;
      if ((theirs_shown || ours_shown) && t.highlight != highlight) same = false;
    } else if (same) {
      same = latin1_to_ebcdic(ours.received(p)) == t.value;
    }
    if (!same) {
      ++differences;
      ADD_FAILURE() << "position " << p << ": s3270 " << (t.attribute ? "SF " : "") << std::hex
                    << t.value << " colour " << t.colour << " highlight " << t.highlight
                    << ", ours field attribute " << int(ours.field_attribute(p)) << " byte "
                    << int(ours.received(p));
    }
  }
  ASSERT_EQ(cursor.size(), 1u);
  int row = 0, column = 0;
  std::stringstream(cursor[0]) >> row >> column;
  EXPECT_EQ(row * 80 + column, ours.cursor_address());
  if (compare_lock) {
    bool locked = !status.empty() && status[0] == 'L';
    EXPECT_EQ(locked, ours.status_message() == kMsgInhibit) << status;
  }
}

// s3270's inbound record in our form (binary cursor); a short read keeps only the AID.
Bytes our_form(const Bytes& in, bool short_read) {
  Bytes out;
  if (in.empty()) return out;
  out.push_back(ebcdic_to_latin1(in[0]));
  if (short_read || in.size() < 3) return out;
  uint32_t cursor = ds::decode_address(ds::code_to_ascii(in[1]), ds::code_to_ascii(in[2]));
  out.push_back(static_cast<uint8_t>(cursor >> 8));
  out.push_back(static_cast<uint8_t>(cursor));
  for (size_t i = 3; i < in.size(); ++i) {
    if (in[i] == ds::kOrderSBA && i + 2 < in.size()) {
      out.push_back(ds::kOrderSBA);
      out.push_back(ds::code_to_ascii(in[i + 1]));
      out.push_back(ds::code_to_ascii(in[i + 2]));
      i += 2;
    } else {
      out.push_back(ebcdic_to_latin1(in[i]));
    }
  }
  return out;
}

class SideBySide : public testing::TestWithParam<Case> {};

TEST_P(SideBySide, AgreesWithS3270) {
  if (!have_s3270()) GTEST_SKIP() << "s3270 is not installed";
  const Case& c = GetParam();
  Host host;
  ASSERT_TRUE(host.listen());
  Emulator emu;
  ASSERT_TRUE(emu.start());

  // s3270: connect (a first erase/write ends the connect), lock the keyboard with an
  // attention key, then every write as one record; a read after the last write becomes
  // the keys and the unsolicited inbound (X'80': erase all unprotected first).
  const std::string& last = c.writes.back();
  const bool reads = last.size() > 2 && (last[2] & 0x7F) == '6';
  bool host_ok = false;
  std::thread serve([&] {
    if (!host.accept_and_negotiate()) return;
    if (!host.send_record({0xF5, 0xC2})) return;
    Bytes aid;
    if (!host.receive_record(&aid)) return;
    for (const std::string& w : c.writes) {
      if (w.size() > 2 && (static_cast<uint8_t>(w[2]) & 0x80) != 0) {
        if (!host.send_record({0x6F})) return;
      }
      if (!host.send_record(record_of(w))) return;
      // a read buffer answered means the write has been processed
      if (!host.send_record({0xF2})) return;
      Bytes sync;
      if (!host.receive_record(&sync)) return;
    }
    host_ok = true;
  });
  std::vector<std::string> data;
  std::string status;
  bool connected = emu.action("Connect(127.0.0.1:" + std::to_string(host.port()) + ")", &data,
                              &status, 15000) &&
                   emu.action("Toggle(aidWait,clear)", &data, &status) &&
                   emu.action("Toggle(blankFill,clear)", &data, &status) &&
                   emu.action("Enter", &data, &status);
  serve.join();
  ASSERT_TRUE(connected && host_ok) << "no connection to s3270";
  EXPECT_EQ(host.terminal_type, "IBM-3279-2-E");

  // Ours: the writes, the last one without its read.
  Rig<Ours> after_write;
  for (size_t i = 0; i < c.writes.size(); ++i) {
    std::string w = c.writes[i];
    if (i + 1 == c.writes.size() && w.size() > 2) w[2] = static_cast<char>(w[2] & 0x80);
    after_write.run(w);
  }
  compare(emu, *after_write.engine, true, "after the writes");
  if (!reads) return;

  // The keys on both sides.
  ASSERT_TRUE(emu.action("Reset()", &data, &status));
  Rig<Ours> with_keys;
  for (size_t i = 0; i + 1 < c.writes.size(); ++i) with_keys.run(c.writes[i]);
  int cursor = after_write.engine->cursor_address();
  for (const Key& k : c.keys) {
    emu.action(k.action, &data, &status);  // a refused key answers "error"
    if (k.move_row >= 0) {
      int target = k.move_row * 80 + k.move_column;
      int rows = (target / 80 - cursor / 80 + 24) % 24, columns = target % 80 - cursor % 80;
      for (int i = 0; i < rows; ++i) with_keys.keys({KeyRecord{'1', 45, 0}});
      for (int i = 0; i < columns; ++i) with_keys.keys({KeyRecord{'1', 43, 0}});
      for (int i = 0; i < -columns; ++i) with_keys.keys({KeyRecord{'1', 42, 0}});
      cursor = target;
    }
    with_keys.keys(k.ours);
  }
  with_keys.keys(c.aid.ours);
  with_keys.run(c.writes.back());
  Bytes mine = with_keys.take_reply();

  ASSERT_TRUE(emu.action(c.aid.action, &data, &status));
  Bytes inbound;
  ASSERT_TRUE(host.receive_record(&inbound)) << "no inbound record";
  ASSERT_TRUE(host.send_record({0xF1, 0xC2}));  // restore the keyboard
  ASSERT_TRUE(host.send_record({0xF2}));
  Bytes sync;
  ASSERT_TRUE(host.receive_record(&sync));
  with_keys.run("1B\0"s);

  Bytes theirs = our_form(inbound, c.aid.short_read);
  if (c.aid.short_read) mine.resize(1);
  EXPECT_EQ(std::string(mine.begin(), mine.end()), std::string(theirs.begin(), theirs.end()));
  compare(emu, *with_keys.engine, false, "after the keys");
}

INSTANTIATE_TEST_SUITE_P(Cases, SideBySide, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
}  // namespace qrv::s3270
