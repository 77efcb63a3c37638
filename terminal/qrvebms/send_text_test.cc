// Send text in its three forms on a fixture region; the pages drawn by the screen engine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "terminal/qrvebms/testing/bms_fixture.h"

namespace qrv {
namespace {

// Runs BMS commands through the fixture, collects the streams sent and checks them either byte for
// byte or as rows of a drawn screen. Each test calls begin, issues its commands through text(),
// bms() or a hand-made argument list, and takes the output from end(). Column 0 of a row holds the
// field attribute, so expected text starts with a blank. The strings and halfwords passed by
// address are members or locals, which keeps them alive during the call.
class SendText : public BmsFixture {
 protected:
  // A header or trailer area.
  static std::string area(const std::string& text, char page_char = ' ') {
    // Bytes 0 and 1 hold the length, high byte first, and byte 2 the page-number character; byte 3
    // stays zero and the text starts at byte 4, where take_area expects it.
    std::string a(4, '\0');
    a[0] = static_cast<char>(text.size() >> 8);
    a[1] = static_cast<char>(text.size());
    a[2] = page_char;
    return a + text;
  }
  // The first entry of options is option byte 3, so the fourth selects the form and the fifth,
  // with 0x80, asks for protected lines. The argument list starts at argument 1: text and length
  // are 4 and 5, header, trailer and justify 8 to 10.
  uint32_t text(const std::string& t, std::vector<uint8_t> options = {},
                const std::string* header = nullptr, const std::string* trailer = nullptr,
                const uint16_t* justify = nullptr) {
    text_ = t;
    vosk_set_be16(len16_, static_cast<uint16_t>(t.size()));
    if (header != nullptr) header_ = *header;
    if (trailer != nullptr) trailer_ = *trailer;
    if (justify != nullptr) vosk_set_be16(justify_, *justify);
    return bms(0x1806, {nullptr, nullptr, nullptr, text_.data(), len16_, nullptr, nullptr,
                        header != nullptr ? header_.data() : nullptr,
                        trailer != nullptr ? trailer_.data() : nullptr,
                        justify != nullptr ? justify_ : nullptr},
               std::move(options));
  }
  std::string text_, header_, trailer_;
  uint8_t justify_[2] = {};
};

TEST_F(SendText, LinesBreakAtTheLastBlankTheWidthAndNewLine) {
  begin("");
  const std::string full(79, 'x');
  // The 79 x's fill the width without a blank, so the line is cut there and the next starts with
  // "one". Its window of 79 holds 14 characters and 65 y's, so the break goes back to the blank
  // after "three".
  const std::string t = full + "one two three " + std::string(70, 'y') + " tail\xC5" "next";
  EXPECT_EQ(text(t), 0u);
  std::vector<Seen> seen = end();
  ASSERT_EQ(seen.size(), 1u);
  auto screen = draw(seen[0].stream);
  EXPECT_EQ(screen->row(0), " " + full);
  EXPECT_EQ(screen->row(1).substr(0, 15), " one two three ");
  EXPECT_EQ(screen->row(1).substr(15, 2), "  ");  // the y run did not fit after it
  EXPECT_EQ(screen->row(2).substr(1, 75), std::string(70, 'y') + " tail");
  EXPECT_EQ(screen->row(3).substr(0, 5), " next");
}

TEST_F(SendText, HeaderAndTrailerOnEveryPageWithThePageNumber) {
  begin("");
  std::string t;
  for (int i = 0; i < 254; ++i) t += "L\xC5";
  const std::string header = area("PAGE ###", '#'), trailer = area("END");
  EXPECT_EQ(text(t, {}, &header, &trailer), 0u);
  std::vector<Seen> seen = end();
  // 22 text lines a page (header and trailer take two): 254 lines make 12 pages.
  ASSERT_EQ(seen.size(), 12u);
  for (size_t p = 0; p < seen.size(); ++p) {
    auto screen = draw(seen[p].stream);
    char want[32];
    std::snprintf(want, sizeof want, " PAGE %3zu", p + 1);
    EXPECT_EQ(screen->row(0).substr(0, 9), want) << p;
    // The last page has 254 - 11 * 22 = 12 lines, and its trailer follows them on row 13 instead
    // of row 23.
    if (p + 1 < seen.size()) {
      EXPECT_EQ(screen->row(23).substr(0, 4), " END") << p;
    }
    EXPECT_EQ(screen->row(1).substr(0, 2), " L") << p;
  }
}

TEST_F(SendText, JustifyLastWithATrailerAndTheProtectedLineForm) {
  begin("");
  const std::string trailer = area("T");
  const uint16_t last = 0xFFFE;
  const std::string t = "one\xC5two\xC5three";
  EXPECT_EQ(text(t, {0, 0, 0, 0, 0x80}, nullptr, &trailer, &last), 0u);
  std::vector<Seen> seen = end();
  ASSERT_EQ(seen.size(), 1u);
  const std::string& s = seen[0].stream;
  // 24 - (3 + 1): the text starts on line 20.
  EXPECT_NE(s.find("\x11" + A(20 * 80) + "\x10\x02\xC0-\x42\xF2one"), std::string::npos);
  // The closing field, the erase order with its two address bytes and the cursor order come once,
  // after the trailer.
  EXPECT_EQ(s.substr(s.size() - 6), "\x1D \x12  \x13");
  auto screen = draw(s);
  EXPECT_EQ(screen->row(22).substr(0, 6), " three");
  EXPECT_TRUE(screen->engine->field_attribute(20 * 80 + 1) & 0x20);
}

TEST_F(SendText, UneditedAndAMappedFormWithoutItsTrailer) {
  begin("");
  std::string data = "\x11" + A(0) + "RAW";
  vosk_set_be16(len16_, static_cast<uint16_t>(data.size()));
  uint8_t ctl = 'C';
  // Option byte 5 asks for the erase and option byte 6 for the unedited form; argument 6 supplies
  // the control byte, which comes back as the second byte of the stream.
  EXPECT_EQ(bms(0x1806, {data.data(), len16_, nullptr, nullptr, nullptr, &ctl}, {0, 0, 0x04, 0x02}),
            0u);
  // A mapped form whose page does not end in a stored-page trailer: INVREQ, purged.
  std::string page = "xyz\xF0\0\0\0"s;
  // With length 3 the byte behind "xyz" is taken as the start of the trailer. It is X'F0' and not
  // X'FE', so the page is refused before it reaches the buffer.
  vosk_set_be16(len16_, 3);
  EXPECT_EQ(bms(0x1806, {nullptr, nullptr, nullptr, page.data(), len16_}, {0, 0, 0, 0x80 | 0x01}),
            16u);
  EXPECT_EQ(rcode(), 1);
  std::vector<Seen> seen = end();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].stream, "5C\0"s + data);
}

TEST_F(SendText, TheMessageModulesListPutsTheTextOnTheLastRow) {
  begin("");
  // X'1806' 18 40 26 00 00 00 80: arguments 4, 5 and 10, option byte 3 X'20', protected
  // lines; JUSTIFY X'FFFE'.
  std::string msg = "Transaction XXXX is not defined";
  uint8_t len[2], just[2];
  vosk_set_be16(len, static_cast<uint16_t>(msg.size()));
  vosk_set_be16(just, 0xFFFE);
  vosk_arg0 a0{};
  vosk_set_be16(a0.fn, 0x1806);
  // In the first two bytes each bit stands for one argument, from the high bit down: X'18' is 4
  // and 5, X'40' in the second byte is 10.
  const uint8_t opts[7] = {0x18, 0x40, 0x26, 0, 0, 0, 0x80};
  std::memcpy(a0.opt, opts, 7);
  // Each argument sits at its own number, since entry 0 holds the argument-0 block; the entries
  // not set are null.
  void* list[17] = {&a0};
  list[4] = msg.data();
  list[5] = len;
  list[10] = just;
  ProgramLevel* top = h_.vector().top;
  h_.vector().top = nullptr;  // no program running
  reinterpret_cast<ArgListEntry>(h_.vector().slots[static_cast<int>(Slot::Bmsap)])(list);
  // The level is put back before the fixture is used again.
  h_.vector().top = top;
  EXPECT_EQ(resp(), 0u);
  std::vector<Seen> seen = end();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].state, kRequesterIdle);
  const std::string& s = seen[0].stream;
  EXPECT_EQ(s.substr(s.size() - 6), "\x1D \x12  \x13");
  auto screen = draw(s);
  // One line and no trailer: 24 - 1 gives row 23. The message is shorter than the width, so the
  // protected form adds no line.
  EXPECT_EQ(screen->row(23).substr(0, msg.size() + 1), " " + msg);
  EXPECT_TRUE(screen->engine->field_attribute(23 * 80 + 1) & 0x20);
}

TEST_F(SendText, AccumulatedTextGetsItsTrailerAtSendPage) {
  begin("");
  // X'80' in option byte 6 keeps the page open, so nothing is sent yet. The second text has no
  // justify value and continues on row 1.
  EXPECT_EQ(text("first", {0, 0, 0, 0x80}), 0u);
  EXPECT_EQ(text("second", {0, 0, 0, 0x80}), 0u);
  const std::string trailer = area("BYE");
  trailer_ = trailer;
  // The trailer is argument 9 of this command, not of the texts. It lands on row 2, right below
  // them, because the page is not filled to the bottom here.
  EXPECT_EQ(bms(0x1808, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         trailer_.data()}),
            0u);
  std::vector<Seen> seen = end();
  ASSERT_EQ(seen.size(), 1u);
  auto screen = draw(seen[0].stream);
  EXPECT_EQ(screen->row(0).substr(0, 6), " first");
  EXPECT_EQ(screen->row(1).substr(0, 7), " second");
  EXPECT_EQ(screen->row(2).substr(0, 4), " BYE");
}

TEST_F(SendText, AProgramReachesQrvkjsetAndTheBmsCommandsByTheBuilders) {
  ASSERT_TRUE(kTransactionPath);
  h_.define_program("BMSPGM");
  MapSpec m;
  m.name = "A";
  m.height = 2;
  m.constants = {{0, 1, "SHOWN"}};
  m.fields = {{1, 0, 8}};
  // The explicit length 3 keeps the two zero bytes, which would otherwise end the string. Address
  // 81 is the first position after the attribute of the field on row 1.
  const std::string answer = std::string("'\0\0", 3) + "\x11" + A(81) + "typed";
  // The answer is handed over before the program runs, as the program reads it during that run.
  begin("", {answer});
  put_mapset("ONE", {m});
  EXPECT_EQ(h_.run("BMSPGM"), kTaskEnded);
  std::vector<Seen> seen = end();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].stream.substr(0, 3), S("1" "0" "6", 3));  // the stored page, then read
  EXPECT_NE(seen[0].stream.find("SHOWN"), std::string::npos);
  // The five typed characters come back in the field's eight positions, filled with zeros on the
  // left.
  EXPECT_EQ(draw(seen[1].stream)->row(0).substr(0, 9), " 000typed");
  h_.forget_definitions();
}

}  // namespace
}  // namespace qrv
