// A system initialisation table's fields and the defaults their zeros stand for.
#include "resource/rdfile/sit_params.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qrv::rd {
namespace {

TEST(SitParams, ZerosGiveTheDefaults) {
  SitRec s;
  std::memset(&s, 0, sizeof s);
  SitParams p = sit_params(s);
  EXPECT_TRUE(p.groups.empty());
  EXPECT_EQ(p.task_processes, 2);
  EXPECT_EQ(p.sysid, "QRV1");
  EXPECT_EQ(p.pages, 256);
  EXPECT_EQ(p.base, 0x30000000u);
  EXPECT_EQ(p.trace_slots, 1807);
  EXPECT_EQ(p.date_form, 2);
  EXPECT_EQ(p.date_separator, '/');
  EXPECT_EQ(p.time_separator, ':');
  // Seven blanks, not an empty string: a paging name keeps its fixed width even when there is
  // none.
  EXPECT_EQ(p.paging[0], "       ");
  EXPECT_EQ(p.queue_files[3], "ZJTDRC");
  EXPECT_FALSE(p.printer || p.qkn_tcp || p.qkn_netbios || p.qkn_named_pipes || p.qkn_ipx);
}

TEST(SitParams, GivenValuesWin) {
  SitRec s;
  std::memset(&s, 0, sizeof s);
  // The count includes the entry at index 1, which stays zero; with a count of 2, G3 would not be
  // reached.
  set_be16(s.group_count, 3);
  set_text(s.groups[0], "G1");
  set_text(s.groups[2], "G3");  // a blank entry in the list is skipped
  set_be16(s.task_processes, 5);
  s.printer = 1;
  s.qkn_ipx = 1;
  // Two letters in a four-byte field: the "AB  " expected below shows that the padding is kept.
  set_text(s.sysid, "AB");
  set_be16(s.pages, 1024);
  set_be32(s.base, 0x40000000);
  set_be16(s.trace_slots, 100);
  // The index is written as a difference of region area offsets, here 7, to match the +0x74 + i of
  // the switches field.
  s.switches[0x7b - 0x74] = 1;
  set_be32(s.getmain_limit, 65536);
  set_be16(s.cwa_length, 512);
  s.date_form = 3;
  s.date_separator = '-';
  s.time_separator = '.';
  set_text(s.paging[1], "P/");
  s.shut_security_mode = 1;
  s.shut_security_key = 9;
  // Only the first name is given, so that the check on queue_files[1] shows its neighbour keeping
  // the default.
  set_text(s.queue_files[0], "files/tsnr");
  SitParams p = sit_params(s);
  EXPECT_EQ(p.groups, (std::vector<std::string>{"G1", "G3"}));
  EXPECT_EQ(p.task_processes, 5);
  EXPECT_TRUE(p.printer && p.qkn_ipx);
  EXPECT_EQ(p.sysid, "AB  ");
  EXPECT_EQ(p.pages, 1024);
  EXPECT_EQ(p.base, 0x40000000u);
  EXPECT_EQ(p.trace_slots, 100);
  EXPECT_EQ(p.switches[0x7b - 0x74], 1);
  EXPECT_EQ(p.switches[0], 0);
  EXPECT_EQ(p.getmain_limit, 65536u);
  EXPECT_EQ(p.cwa_length, 512);
  EXPECT_EQ(p.date_form, 3);
  EXPECT_EQ(p.date_separator, '-');
  EXPECT_EQ(p.time_separator, '.');
  EXPECT_EQ(p.paging[1], "P/     ");
  EXPECT_EQ(p.shut_security_key, 9);
  EXPECT_EQ(p.queue_files[0], "files/tsnr");
  EXPECT_EQ(p.queue_files[1], "ZJTSRC");
}

TEST(RdKeys, KeysOrderGroupTypeName) {
  RdKey a = make_key("G1", kTransaction, "ABCD");
  // A key is 17 bytes: the group padded to 8, one type byte and the name padded to 8. The literal
  // is split after \x02 because A to D are hex digits and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(a.bytes), 17), std::string("G1      \x02" "ABCD    ", 17));
  RdKey b = make_key("G1", kFile, "AAAA");
  // The groups are equal and AAAA sorts before ABCD, so the transaction can only come first
  // because its type byte 2 is below the file's 3: type outranks name.
  EXPECT_LT(std::memcmp(a.bytes, b.bytes, 17), 0);
  EXPECT_EQ(rd_length(14), 0);
  EXPECT_EQ(rd_length(15), 0);
  // One more than 1811, the last position the upgrade rule writes in a type 6 record.
  EXPECT_EQ(rd_length(6), 1812);
  EXPECT_EQ(cv_length(6), 0);
  EXPECT_EQ(cv_length(4), 927);
}

}  // namespace
}  // namespace qrv::rd
