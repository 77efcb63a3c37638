/*
 * Checks the command-line reader through a small made-up program that captures what is printed.
 * Each call of run builds a new reader, so a failure in one case cannot carry over to the next.
 * The cases compare the result, the stored field and the exact output, trailing blanks included.
 * The last test covers the joining of arguments before any word is read.
 */
#include "region/skeleton/command_line.h"

#include <cstring>

#include <gtest/gtest.h>

namespace qrv::skel {
namespace {

struct Result {
  bool ok;
  std::string region;
  bool test_switch = false;
  std::string out;
};

// A program with a region switch /r (8 characters) and a whole-word switch /T.
Result run(const std::string& text) {
  Result r;
  char region[8];
  // The '#' fill shows whether the field was written: it is still there after the empty text,
  // while "/R" turns it to blanks.
  std::memset(region, '#', 8);
  CommandReader reader({"usage: prog /r<region> /t"});
  ::testing::internal::CaptureStdout();
  r.ok = reader.read(text, [&](const Word& w) {
    // The assignment is also the return value, so the word counts as known.
    if (whole_switch(w, "T")) return r.test_switch = true;
    return value_switch(w, 'R', region, 8);
  });
  r.out = ::testing::internal::GetCapturedStdout();
  r.region.assign(region, 8);
  EXPECT_EQ(reader.failed(), !r.ok);
  return r;
}

TEST(CommandLine, Words) {
  Result r = run("/rAbc /x");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.region, "Abc     ");
  EXPECT_EQ(r.out, "ZJ command parameter error: /x                \n");

  r = run("/R");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.region, "        ");

  r = run("-H /t");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.test_switch);  // the reader goes on after the usage text
  EXPECT_EQ(r.out, "usage: prog /r<region> /t\n");

  r = run("-rREGION1234567890AB");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.region, "REGION12");

  // None of these is exactly /T: two are longer, one lacks the switch sign and one has a second
  // letter.
  r = run("/t/x -Tt x /TX");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.out,
            "ZJ command parameter error: /t/x              \n"
            "ZJ command parameter error: -Tt               \n"
            "ZJ command parameter error: x                 \n"
            "ZJ command parameter error: /TX               \n");

  // Eighteen characters are shown, so the word is cut after the second 7. The /t behind it is
  // still read.
  r = run("/x23456789012345678901 /t");
  EXPECT_EQ(r.out, "ZJ command parameter error: /x2345678901234567\n");
  EXPECT_TRUE(r.test_switch);

  r = run("");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.region, "########");
}

TEST(CommandLine, TextJoinsArgumentsAndStopsAt254) {
  char a0[] = "prog", a1[] = "/S", a2[] = "/RR1";
  char* argv[] = {a0, a1, a2};
  EXPECT_EQ(command_text(3, argv), "/S /RR1");
  char empty[] = "";
  // Empty arguments must leave no extra blank; a leading one would end the reader before its first
  // word.
  char* argv3[] = {a0, empty, a1, empty, a2};
  EXPECT_EQ(command_text(5, argv3), "/S /RR1");
  std::string longword(300, 'x');
  char* argv2[] = {a0, longword.data()};
  EXPECT_EQ(command_text(2, argv2).size(), 254u);
  // Shell metacharacters are ordinary text: a word, then a parameter error.
  Result r = run("; rm");
  EXPECT_EQ(r.out, "ZJ command parameter error: ;                 \n"
                   "ZJ command parameter error: rm                \n");
}

}  // namespace
}  // namespace qrv::skel
