/*
 * Checks how typed keys change a formatted screen and what the program then receives, once for
 * each of the two engine builds. A test writes a screen with run, queues key records on the rig,
 * then runs a "6" request, a read modified, which works through the queued keys until one ends the
 * wait. Keys therefore have to be queued before that request. take_reply gives the answer: the
 * AID, two cursor bytes, then an X'11' address and text for a modified field. The time-out tests
 * also look at the host's poll counters and the engine's disconnect flag.
 */
#include <gtest/gtest.h>

#include "terminal/engine/engine_fixture.h"

namespace qrv::enginetest {
namespace {

using namespace std::string_literals;

template <typename T>
class Keyboard : public testing::Test {};
using Builds = testing::Types<Engine<false>, Engine<true>>;
TYPED_TEST_SUITE(Keyboard, Builds);

// The form: unprotected "abc" at 1-5, autoskip at 6, unprotected 10-14, numeric 16-20,
// protected from 21, an unprotected field at 86-94 on the second row; cursor at 1.
std::string form() {
  // The final address and X'13' put the cursor on address 1, the start that the expected cursors
  // below count from. "\x1D" and "0xx" are separate literals because the hex escape would
  // otherwise swallow the 0.
  return "5B\0"s + "\x11" + A(0) + "\x1D abc\x11" + A(6) + "\x1D" "0xx\x11" + A(9) + "\x1D " +
         "\x11" + A(15) + "\x1D&\x11" + A(21) + "\x1D-\x11" + A(85) + "\x1D \x11" + A(95) +
         "\x1D-\x11" + A(1) + "\x13";
}

// The cursor comes back as plain binary, high byte first: 1919 gives X'07' X'7F'. Building the
// string from a list of characters keeps a zero high byte.
std::string cursor(uint16_t c) { return std::string{char(c >> 8), char(c & 0xFF)}; }

struct KeyCase {
  const char* name;
  std::vector<KeyRecord> keys;  // then ENTER
  std::string reply;            // after the AID
};

KeyRecord ch(char c) { return KeyRecord{'3', static_cast<uint8_t>(c), 0}; }

// Each expected reply follows from the form. Five digits fill 1-5, the cursor then passes the
// autoskip field to 10, and Z leaves it at 11. Up from 1 gives 1 - 80 + 1920 = 1841. In the
// numeric case A is refused and the 1 is lost while the message shows, so after the reset 2 lands
// behind the slash. A changed field is sent whole without its nulls, which is why inserting Q
// returns "Qabc" and deleting returns "bc".
std::vector<KeyCase> cases() {
  return {
      {"nothing_typed", {}, cursor(1)},
      {"past_field_end_before_autoskip",
       {ch('1'), ch('2'), ch('3'), ch('4'), ch('5'), ch('Z')},
       cursor(11) + "\x11" + A(1) + "12345\x11" + A(10) + "Z"},
      {"insert_into_a_full_field_changes_nothing",
       {ch('v'), ch('w'), ch('x'), ch('y'), ch('z'), kHome, kInsert, ch('Q')},
       cursor(1) + "\x11" + A(1) + "vwxyz"},
      {"insert_shifts_right", {kInsert, ch('Q')}, cursor(2) + "\x11" + A(1) + "Qabc"},
      {"numeric_takes_slash_refuses_letters",
       {kTab, kTab, ch('/'), ch('A'), ch('1'), kReset, ch('2')},
       cursor(18) + "\x11" + A(16) + "/2"},
      {"erase_eof", {kRight, kEraseEof}, cursor(2) + "\x11" + A(1) + "a"},
      {"erase_input_then_home", {ch('q'), kEraseInput}, cursor(1)},
      {"delete", {kDelete}, cursor(1) + "\x11" + A(1) + "bc"},
      {"back_tab_to_field_start", {kTab, kRight, kRight, kBackTab, ch('B')},
       cursor(11) + "\x11" + A(10) + "B"},
      {"back_tab_from_field_start_to_previous", {kTab, kBackTab, ch('P')},
       cursor(2) + "\x11" + A(1) + "Pbc"},
      {"home", {kTab, kTab, kHome, ch('H')}, cursor(2) + "\x11" + A(1) + "Hbc"},
      {"new_line_then_tab", {kNewLine, ch('N')}, cursor(87) + "\x11" + A(86) + "N"},
      {"typing_into_protected_is_refused", {kDown, ch('p')}, cursor(81)},
      {"untranslated_and_control_keys_are_refused",
       {Fn(200), kReset, KeyRecord{'3', 0x07, 0}, kReset, KeyRecord{'2', 5, 0}, kReset,
        KeyRecord{'3', 0x15, 0}},
       cursor(2) + "\x11" + A(1) + "\x15" "bc"},
      {"left_wraps_to_previous_row", {kLeft, kLeft}, cursor(1919)},
      {"up_wraps_to_last_row", {kUp}, cursor(1841)},
  };
}

TYPED_TEST(Keyboard, KeysThenReadModified) {
  for (const KeyCase& k : cases()) {
    SCOPED_TRACE(k.name);
    // A new rig for each case keeps modified fields, insert mode and the cursor from leaking into
    // the next one.
    Rig<TypeParam> rig;
    rig.run(form());
    rig.keys(k.keys);
    rig.keys({kEnterKey});
    rig.run("6\0\0"s);
    Bytes reply = rig.take_reply();
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "'" + k.reply);
    // An empty script shows that the engine read the keys up to ENTER and did not end the wait
    // early.
    EXPECT_TRUE(rig.screen.script.empty());
  }
}

TYPED_TEST(Keyboard, RefusedKeysShowInhibitInputUntilAFunctionKey) {
  Rig<TypeParam> rig;
  rig.run(form());
  rig.keys({kTab, kTab, ch('A')});
  rig.keys({KeyRecord{'9', 1, 0}});  // a look at the state between keys
  rig.keys({kEnterKey});
  rig.run("6\0\0"s);
  // Positions count from 1 while stream addresses count from 0, so 17 is address 16, where the A
  // would have gone, and 16 is the field's attribute.
  EXPECT_EQ(rig.received(16, 17), "..");
  rig.take_reply();
  Rig<TypeParam> beeps;
  beeps.run(form());
  beeps.keys({kDown, ch('p'), ch('q'), kReset, kUp, ch('r'), kEnterKey});
  beeps.run("6\0\0"s);
  EXPECT_EQ(beeps.screen.beeps, 1);  // only the key typed while the message showed
  // Index 3 follows the AID and the two cursor bytes. An address order there means a modified
  // field was sent, so the r typed after the reset was accepted.
  EXPECT_EQ(beeps.take_reply()[3], 0x11);
}

// With only a protected field there is nowhere to tab to, so the cursor moves from 500 to address
// 0 and the reply ends after its two bytes.
TYPED_TEST(Keyboard, TabWithoutUnprotectedFieldsGoesToPositionOne) {
  Rig<TypeParam> rig;
  rig.run("5B\0"s + "\x1D-abc\x11" + A(500) + "\x13");
  rig.keys({kTab, kEnterKey});
  rig.run("6\0\0"s);
  EXPECT_EQ(rig.take_reply(), B("'\0\0"s));
}

TYPED_TEST(Keyboard, CursorLeftFromPositionOneGoesToTheLast) {
  Rig<TypeParam> rig;
  rig.run("5B\0"s);
  rig.keys({kLeft, kEnterKey});
  rig.run("6\0\0"s);
  EXPECT_EQ(rig.take_reply(), B("'\x07\x7F"s));
}

TYPED_TEST(Keyboard, ClearGivesAShortReadAndAnErasedScreen) {
  Rig<TypeParam> rig;
  rig.run(form());
  rig.keys({kClear});
  rig.run("6\0\0"s);
  EXPECT_EQ(rig.take_reply(), B("_\0\0"s));
  EXPECT_EQ(rig.engine->format_state(), kFormatUnformatted);
  // CLEAR has to empty the stored characters as well as the drawn screen, because the read buffer
  // that follows is built from them.
  for (int p = 1; p <= 1920; ++p) ASSERT_EQ(rig.engine->received(p), 0) << p;
  rig.run("2\0\0"s);
  EXPECT_EQ(rig.take_reply().size(), 1923u);  // read buffer after CLEAR: the whole buffer
}

TYPED_TEST(Keyboard, TimeOutsPollOnlyWithNothingTypedOutsideAConversation) {
  const KeyRecord timeout{'9', 1, 0};
  {
    Rig<TypeParam> rig;  // a conversation: time-outs only wait again
    rig.run(form());
    rig.keys({timeout, timeout, kEnterKey});
    rig.run("6\0\0"s);
    EXPECT_EQ(rig.host.polls, 0);
    rig.take_reply();
  }
  {
    Rig<TypeParam> rig;  // idle: the poll ends the wait without input
    rig.run(form());
    // The state is set by hand and wait_for_aid called directly, since a read request is refused
    // when the sender is idle.
    rig.grb.state = kRequesterIdle;
    rig.host.work_pending = true;
    rig.keys({timeout});
    EXPECT_FALSE(rig.engine->wait_for_aid());
    EXPECT_EQ(rig.host.polls, 1);
  }
  {
    Rig<TypeParam> rig;  // idle, but something typed: no poll
    rig.run(form());
    rig.grb.state = kRequesterIdle;
    rig.host.work_pending = true;
    // Work is pending, yet the x holds off the poll through both time-outs, and PF1 ends the wait
    // normally with AID '1'.
    rig.keys({ch('x'), timeout, timeout, kPF1});
    EXPECT_TRUE(rig.engine->wait_for_aid());
    EXPECT_EQ(rig.host.polls, 0);
    EXPECT_EQ(rig.engine->aid(), '1');
    rig.keys({timeout});  // the next wait starts with nothing typed: it polls again
    EXPECT_FALSE(rig.engine->wait_for_aid());
    EXPECT_EQ(rig.host.polls, 1);
  }
}

TYPED_TEST(Keyboard, AConversationThatCannotGoOnEndsTheWaitWithNothingHandedBack) {
  const KeyRecord timeout{'9', 1, 0};
  Rig<TypeParam> rig;
  rig.run(form());
  rig.keys({timeout, kEnterKey});
  rig.run("6\0\0"s);  // the conversation goes on: the time-out only waits again
  EXPECT_EQ(rig.host.end_checks, 1);
  EXPECT_EQ(rig.engine->disconnect_flag(), kConnected);
  rig.take_reply();
  rig.host.region_ended = true;
  // The typed x does not hold off this check as it does the poll: the time-out still ends the
  // wait, and the text is dropped with no reply.
  rig.keys({ch('x'), timeout});
  rig.run("6\0\0"s);
  EXPECT_EQ(rig.host.end_checks, 2);
  EXPECT_EQ(rig.host.polls, 0);
  EXPECT_EQ(rig.engine->disconnect_flag(), kDisconnectError);
  EXPECT_EQ(rig.tb.request_length, 0u);
  EXPECT_TRUE(rig.host.live.empty());
}

TYPED_TEST(Keyboard, HangUpEndsTheWaitWithDisconnectRequested) {
  Rig<TypeParam> rig;
  rig.run(form());
  rig.keys({ch('x'), kHangUp});
  rig.run("6\0\0"s);
  EXPECT_EQ(rig.engine->disconnect_flag(), kDisconnectRequested);
  EXPECT_EQ(rig.tb.request_length, 0u);
  EXPECT_TRUE(rig.host.live.empty());
}

TYPED_TEST(Keyboard, AttentionKeysGiveTheirAids) {
  const std::pair<KeyRecord, std::string> keys[] = {
      {kPF1, "1"}, {Fn(92), "@"}, {kPF13, "A"}, {Fn(94), "<"}, {Fn(20), "["},
      {kPA1, "%"}, {Fn(72), ">"}, {Fn(73), ","}, {KeyRecord{'5', 0, 0}, "'"}};
  for (const auto& [key, aid] : keys) {
    Rig<TypeParam> rig;
    rig.run(form());
    // The typed z modifies a field, so a full read must be longer than three bytes and a short
    // read can be told apart by its size.
    rig.keys({ch('z'), key});
    rig.run("6\0\0"s);
    Bytes reply = rig.take_reply();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], aid[0]);
    bool short_read = aid == "%" || aid == ">" || aid == ",";
    EXPECT_EQ(reply.size() == 3, short_read) << aid;
  }
}

TYPED_TEST(Keyboard, StatusModeCyclesAndOverlayNeverStaysInModeZero) {
  Rig<TypeParam> own;  // 25 physical rows: own status row, mode 0
  own.run(form());
  // There are four modes, so four presses lead back to 0.
  own.keys({kStatusMode, kStatusMode, kStatusMode, kStatusMode, kEnterKey});
  own.run("6\0\0"s);
  EXPECT_EQ(own.engine->status_mode(), 0);
  // All 24 physical rows are taken by the screen, so the status line has to overlay one of them
  // and mode 0 is not kept.
  Rig<TypeParam> overlay(24, 80, 24, 80);
  EXPECT_EQ(overlay.engine->status_mode(), 2);
  overlay.run(form());
  overlay.keys({kStatusMode, kStatusMode, kEnterKey});
  overlay.run("6\0\0"s);
  EXPECT_EQ(overlay.engine->status_mode(), 1);  // 2 -> 3 -> 0, which becomes 1
}

}  // namespace
}  // namespace qrv::enginetest
