/*
 * Checks console_record() and console_echo() against exact strings, with fixed dates and times so
 * that no clock is involved. The echo tests feed real records through, so they depend on the
 * record's columns too.
 */
#include <gtest/gtest.h>

#include "region/qrvmd/daemon.h"

namespace qrv::md {
namespace {

// The region must supply eight characters, padded with blanks, since exactly eight are copied.
DaemonRequest request(uint32_t pid, const char* region) {
  DaemonRequest r;
  std::memset(r.bytes, ' ', sizeof r.bytes);
  r.set_pid(pid);
  std::memcpy(r.region(), region, 8);
  return r;
}

TEST(ConsoleRecord, Columns) {
  std::string rec = console_record("ZJCD0100I Console daemon started", nullptr, 2026, 12, 21, 12345678);
  EXPECT_EQ(rec, "261221 12345678" + std::string(21, ' ') + "ZJCD0100I Console daemon started");
  DaemonRequest zero = request(0, "R1      ");
  EXPECT_EQ(console_record("x", &zero, 2026, 1, 2, 5).substr(0, 37),
            "260102 00000005          0 R1       x");
  // This pid exceeds the signed 32-bit range and fills all ten places.
  DaemonRequest big = request(4000000000u, "REGION12");
  EXPECT_EQ(console_record("t\r\n", &big, 2026, 1, 2, 5).substr(16), "4000000000 REGION12 t??");
  // 300 characters are cut to 256, plus the 36-character prefix.
  EXPECT_EQ(console_record(std::string(300, 'a'), nullptr, 2026, 1, 2, 5).size(), 292u);
}

TEST(ConsoleEcho, SeventyNineCharacterLines) {
  DaemonRequest r = request(42, "R1      ");
  std::string one = console_echo(console_record(std::string(59, 'a'), &r, 2026, 1, 1, 0));
  EXPECT_EQ(one, "        42 R1       " + std::string(59, 'a') + "\n");
  // One character past the limit: the second line gets a blank prefix, not a repeated pid and
  // region.
  std::string two = console_echo(console_record(std::string(60, 'b'), &r, 2026, 1, 1, 0));
  EXPECT_EQ(two, "        42 R1       " + std::string(59, 'b') + "\n" + std::string(20, ' ') + "b" +
                     std::string(58, ' ') + "\n");
  std::string empty = console_echo(console_record("", nullptr, 2026, 1, 1, 0));
  EXPECT_EQ(empty, std::string(79, ' ') + "\n");
}

}  // namespace
}  // namespace qrv::md
