// Ask-time and format-time issued by application programs (ASCII and EBCDIC) in harness
// tasks with the clock set: the EIB date and time, absolute times and their formatted values.
#include "api/vosk_commands.h"
#include "resource/qrvedate/calendar.h"
#include "tests/interval/interval_fixture.h"

namespace qrv::queues {
namespace {

// Gives two upper-case hex digits a byte, so a packed field reads as its digits followed by the
// sign: bytes 01 26 06 9C give "0126069C".
std::string packed_hex(const uint8_t* p, int n) {
  std::string s;
  char b[3];
  for (int i = 0; i < n; ++i) std::snprintf(b, sizeof b, "%02X", p[i]), s += b;
  return s;
}

// Format-time of one absolute time: each code's field, as bytes.
struct Formatted {
  Result r;
  // Indexed by code. Entry 0 keeps the whole 12-byte field given to the unknown code 13, uncut, so
  // that a byte stored there would show.
  std::string text[13];
  // Filled for codes 6 to 10, whose fields are big-endian binary words; the other entries stay
  // zero.
  uint32_t binary[13] = {};
  std::string form;
};

class DateTest : public IntervalTest {
 protected:
  Formatted format(int64_t absolute, uint8_t o4, const char* dsep, const char* tsep,
                   const char* program = "QPROG");
};

// Issues one command whose list names thirteen fields, then takes them apart by code. The
// separators go through as arguments 4 and 5 as they are, so a null one is an argument not given.
Formatted DateTest::format(int64_t absolute, uint8_t o4, const char* dsep, const char* tsep,
                           const char* program) {
  Formatted f;
  uint8_t abs[8];
  date::store_packed(abs, 8, absolute);
  char fields[13][12];
  // The filler marks where a text ends, as the fields come back without a terminator. It works
  // because no expected text contains this byte.
  std::memset(fields, '#', sizeof fields);
  vosk_option list[14];
  int n = 0;
  for (uint16_t code = 1; code <= 12; ++code) vosk_format_entry(&list[n++], code, fields[code]);
  vosk_format_entry(&list[n++], 13, fields[0]);  // an unknown code stores nothing
  vosk_option_end(&list[n]);
  char form[6];
  task(
      [&](vosk::Program& p) {
        f.r = ic(p, 0x4A04, {{1, abs}, {2, list}, {3, form}, {4, (void*)dsep}, {5, (void*)tsep}}, o4);
      },
      program);
  for (int c = 1; c <= 12; ++c) {
    const std::string s(fields[c], 12);
    // Cuts at the first filler byte: "991231######" becomes "991231". A field with no filler left
    // is kept whole, since find then gives npos.
    f.text[c] = s.substr(0, s.find('#'));
    if (c >= 6 && c <= 10) f.binary[c] = load_be32(fields[c]);
  }
  f.text[0] = std::string(fields[0], 12);
  f.form = std::string(form, 6);
  return f;
}

TEST_F(DateTest, AskTimeGivesTheCenturyDigitOfTheYear) {
  struct Case {
    int year, month, day;
    // Packed as 0CYYDDD and a sign, where C is 0 for 19xx and 1 for 20xx. 10 March 2026 is day 31
    // + 28 + 10 = 69, hence 0126069C.
    const char* eib_date;
  } cases[] = {{2026, 3, 10, "0126069C"}, {1999, 12, 31, "0099365C"}, {2000, 1, 1, "0100001C"}};
  for (const Case& k : cases) {
    clock_.set_local(k.year, k.month, k.day, 14, 5, 9);
    std::string at_start, asked;
    Result r;
    task([&](vosk::Program& p) {
      at_start = packed_hex(p.eib().eibdate, 4);
      // Wiped so that the date read below must come from the command and not from the start of the
      // task, which has already filled it in.
      std::memset(p.eib().eibdate, 0, 4);
      r = ic(p, 0x1002, {});
      asked = packed_hex(p.eib().eibdate, 4) + packed_hex(p.eib().eibtime, 4);
    });
    EXPECT_EQ(r.resp, 0u);
    EXPECT_EQ(asked, std::string(k.eib_date) + "0140509C") << k.year;
    EXPECT_EQ(at_start, k.eib_date) << "task start " << k.year;
  }
}

TEST_F(DateTest, AbsoluteTimeOfTheClock) {
  clock_.set_local(2026, 3, 1, 8, 30, 15);
  uint8_t abs[8] = {};
  Result r;
  task([&](vosk::Program& p) { r = ic(p, 0x4A02, {{1, abs}}); });
  EXPECT_EQ(r.resp, 0u);
  EXPECT_EQ(vosk_packed(abs, 8), date::absolute_time(2026, 3, 1, 8, 30, 15, 0));
  // The low half of the last byte is the sign, and C is the plus sign.
  EXPECT_EQ(abs[7] & 0x0F, 0x0C);
}

TEST_F(DateTest, FormatTimeEdgeValues) {
  struct Case {
    // Milliseconds since the start of 1900, which is day 0 and a Monday, so the weekday is (days +
    // 1) mod 7 with Sunday as 0. The first case is 36523 days and 86399990 ms, ten short of
    // midnight: the seconds must be cut to 59, not rounded into the next day. Day 59 is 1 March in
    // 1900, which has no 29 February, while 1904 and 2000 have one.
    int64_t absolute;
    const char *yyddd, *ymd, *dmy, *hms;
    uint32_t days, weekday, day, month, year;
  } cases[] = {
      {3155673599990, "99365", "991231", "311299", "235959", 36523, 5, 31, 12, 1999},
      {0, "00001", "000101", "010100", "000000", 0, 1, 1, 1, 1900},
      {1520 * date::kMsPerDay, "04061", "040301", "010304", "000000", 1520, 2, 1, 3, 1904},
      {59 * date::kMsPerDay, "00060", "000301", "010300", "000000", 59, 4, 1, 3, 1900},
      {date::absolute_time(2000, 2, 29, 12, 0, 1, 0), "00060", "000229", "290200", "120001", 36583, 2, 29, 2, 2000},
      {date::absolute_time(2000, 3, 1, 0, 0, 0, 0), "00061", "000301", "010300", "000000", 36584, 3, 1, 3, 2000},
      {date::absolute_time(2026, 3, 1, 8, 30, 15, 50), "26060", "260301", "010326", "083015", 46080, 0, 1, 3, 2026},
  };
  for (const Case& k : cases) {
    const Formatted f = format(k.absolute, 0, nullptr, nullptr);
    EXPECT_EQ(f.r.resp, 0u);
    EXPECT_EQ(f.text[1], k.yyddd) << k.absolute;
    EXPECT_EQ(f.text[2], k.ymd) << k.absolute;
    EXPECT_EQ(f.text[4], k.dmy) << k.absolute;
    // Codes 5 and 3 are the same digits in another order, so they are built from the two texts of
    // the case: 991231 and 311299 give 123199 and 993112.
    EXPECT_EQ(f.text[5], std::string(k.ymd).substr(2, 4) + std::string(k.ymd).substr(0, 2));
    EXPECT_EQ(f.text[3], std::string(k.ymd).substr(0, 2) + std::string(k.dmy).substr(0, 4));
    EXPECT_EQ(f.text[12], k.hms) << k.absolute;
    EXPECT_EQ(f.binary[6], k.days);
    EXPECT_EQ(f.binary[7], k.weekday) << k.absolute;
    EXPECT_EQ(f.binary[8], k.day);
    EXPECT_EQ(f.binary[9], k.month);
    EXPECT_EQ(f.binary[10], k.year);
    EXPECT_EQ(f.text[0], std::string(12, '#')) << "unknown code";
  }
}

TEST_F(DateTest, SeparatorsTheRegionsFormAndEbcdic) {
  const int64_t t = 3155673599990;
  Formatted f = format(t, 0x03, "/", ".");
  EXPECT_EQ(f.text[1], "99/365");
  EXPECT_EQ(f.text[2], "99/12/31");
  EXPECT_EQ(f.text[4], "31/12/99");
  EXPECT_EQ(f.text[12], "23.59.59");
  RegionArea* area = h_->region().area();
  struct Form {
    // The region's form decides the layout of code 11 and the name returned in argument 3; codes 1
    // to 5 have a fixed order.
    uint8_t code;
    const char *name, *date;
  } forms[] = {{1, "YYMMDD", "99-12-31"}, {3, "DDMMYY", "31-12-99"}, {2, "MMDDYY", "12-31-99"}};
  // With both separators null and the same option byte, the ones of the region area are used.
  area->date_separator = '-';
  area->time_separator = ':';
  for (const Form& k : forms) {
    area->date_form = k.code;
    f = format(t, 0x03, nullptr, nullptr);
    EXPECT_EQ(f.form, k.name);
    EXPECT_EQ(f.text[11], k.date) << k.name;
    EXPECT_EQ(f.text[12], "23:59:59");
  }
  // EBCDIC: a separator given in EBCDIC, every text given back in EBCDIC.
  const char slash_e[1] = {0x61};
  area->date_form = 1;
  f = format(t, 0x01, slash_e, nullptr, "QEBC");
  const char want[8] = {char(0xF9), char(0xF9), 0x61, char(0xF1), char(0xF2), 0x61, char(0xF3), char(0xF1)};
  EXPECT_EQ(f.text[2], std::string(want, 8));
  const char form_e[6] = {char(0xE8), char(0xE8), char(0xD4), char(0xD4), char(0xC4), char(0xC4)};
  EXPECT_EQ(f.form, std::string(form_e, 6));
  // The year is a binary word, so it must come back the same for an EBCDIC program.
  EXPECT_EQ(f.binary[10], 1999u);
}

TEST_F(DateTest, BadAbsoluteTimeIsInvalidAndStoresNothing) {
  // The valid value of the edge test with a minus sign, a digit that is not decimal, and fifteen
  // nines, which is well formed but lies tens of thousands of years ahead.
  uint8_t bad[][8] = {{0x00, 0x31, 0x55, 0x67, 0x35, 0x99, 0x99, 0x0D},
                      {0x00, 0x31, 0x5A, 0x67, 0x35, 0x99, 0x99, 0x0C},
                      {0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9C}};
  for (auto& abs : bad) {
    char field[8];
    std::memset(field, '#', 8);
    vosk_option list[2];
    vosk_format_entry(&list[0], 2, field);
    vosk_option_end(&list[1]);
    Result r;
    task([&](vosk::Program& p) { r = ic(p, 0x4A04, {{1, abs}, {2, list}}); });
    EXPECT_EQ(r.resp, 16u);
    EXPECT_EQ(std::string(field, 8), "########");
  }
}

}  // namespace
}  // namespace qrv::queues
