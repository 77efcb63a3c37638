// The table readers' line rule and replies: fields by width, numbers by range, comments,
// and the reply of each function.
#include "tools/qrvwbtc/wbt_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qrv::wbt {
namespace {

// Rows sit just past a limit: FILENAME9 is nine characters for a name of eight, 31 d's overrun the
// 30 of dsname, and 65536 is one more than two bytes hold. The base field may be left out, but an
// eighth field after it is an error.
TEST(WbtReader, Lines) {
  struct Case {
    Table table;
    // Owns its text, since one row is joined at run time and a view of that temporary would
    // dangle.
    std::string line;
    LineOutcome outcome;
  } cases[] = {
      {Table::kFct, "FILEK 001 002 003 Y K DATA.K", LineOutcome::kEntry},
      {Table::kFct, "FILEA\t031 032 033 N A DATA.A FILEK\r", LineOutcome::kEntry},
      {Table::kFct, "FILEA 031 032 033 N A DATA.A FILEK EXTRA", LineOutcome::kBad},
      {Table::kFct, "FILEK 001 002 003 Y K", LineOutcome::kBad},
      {Table::kFct, "FILENAME9 001 002 003 Y K D", LineOutcome::kBad},
      {Table::kFct, "F 0001 002 003 Y K D", LineOutcome::kBad},
      {Table::kFct, "F 001 002 003 YY K D", LineOutcome::kBad},
      {Table::kFct, "F 001 002 003 Y K " + std::string(31, 'd'), LineOutcome::kBad},
      {Table::kPct, "TRN1 PROG1", LineOutcome::kEntry},
      {Table::kPct, "TRN12 PROG1", LineOutcome::kBad},
      {Table::kPct, "TRN1", LineOutcome::kBad},
      {Table::kDct, "QUE1 E 65535 0 D", LineOutcome::kEntry},
      {Table::kDct, "QUE1 E 65536 0 D", LineOutcome::kBad},
      {Table::kDct, "QUE1 E -1 0 D", LineOutcome::kBad},
      {Table::kDct, "QUE1 E 1 x D", LineOutcome::kBad},
      {Table::kDct, "   # a comment", LineOutcome::kSkip},
      {Table::kPct, " \t ", LineOutcome::kSkip},
      {Table::kFct, "", LineOutcome::kSkip},
  };
  for (const Case& c : cases) {
    uint8_t entry[kEntryMax];
    EXPECT_EQ(parse_line(c.table, c.line, entry), c.outcome) << c.line;
  }
}

TEST(WbtReader, EntriesAtTheirOffsets) {
  uint8_t e[kEntryMax];
  ASSERT_EQ(parse_line(Table::kFct, "FILEA 031 032 033 N A DATA.A FILEK", e), LineOutcome::kEntry);
  const auto& f = *reinterpret_cast<const FctEntry*>(e);
  // The fields have no terminating null, so the length is given and the blank padding is compared
  // too.
  EXPECT_EQ(std::string(f.name, 8), "FILEA   ");
  EXPECT_EQ(std::string(f.field9, 3), "031");
  EXPECT_EQ(f.organisation, 'A');
  EXPECT_EQ(std::string(f.base, 8), "FILEK   ");
  // 4660 is 0x1234, so byte 6 holds 0x34 and byte 7 0x12; 258 is 0x0102, stored as 02 01 from byte
  // 10.
  ASSERT_EQ(parse_line(Table::kDct, "QUE1 E 4660 258 D", e), LineOutcome::kEntry);
  EXPECT_EQ(e[6], 0x34);
  EXPECT_EQ(e[7], 0x12);
  EXPECT_EQ(e[10], 0x02);
  EXPECT_EQ(e[11], 0x01);
}

TEST(WbtReader, Replies) {
  TableReader r(Table::kPct);
  Request q;
  uint8_t e[kEntryMax];
  auto call = [&](const char* fn) {
    std::memcpy(q.function, fn, 2);
    r.call(nullptr, &q, e);
    return std::string(q.reply, 2);
  };
  EXPECT_EQ(call("RN"), "ER");  // not open
  EXPECT_EQ(call("OP"), "OE");  // no directory table
  // load() stands in for a successful "OP", which needs a directory table.
  r.load("# only a comment\n");
  EXPECT_EQ(call("ST"), "NF");
  r.load("A P1\nBAD\nB P2\n");
  EXPECT_EQ(call("ST"), "  ");
  // "ST" takes no entry: this "RN" still gets the line of A.
  EXPECT_EQ(call("RN"), "  ");
  // A bad line costs one "ER" and is passed over, so the next "RN" reaches B.
  EXPECT_EQ(call("RN"), "ER");
  EXPECT_EQ(call("RN"), "  ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(e), 4), "B   ");
  EXPECT_EQ(call("RN"), "EF");
  EXPECT_EQ(call("XX"), "ER");
  EXPECT_EQ(call("CL"), "  ");
  // After "CL" the reply is "ER" again, not "EF".
  EXPECT_EQ(call("RN"), "ER");
}

}  // namespace
}  // namespace qrv::wbt
