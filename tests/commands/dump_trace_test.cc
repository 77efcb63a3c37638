// Dump transaction and system, the user trace entry, de-edit and the operator message.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "global/services.h"
#include "global/calls/msgblock.h"
#include "outside/qrvgdump/dump_records.h"
#include "outside/regionbuild/test_support.h"
#include "platform/codeset/codeset.h"
#include "tests/commands/command_test.h"

namespace qrv {
namespace {

// Runs the dump commands against the real dump service with the test's temporary directory as
// working directory. The tests then check the parameters left in the request anchor, the dataset,
// or both.
class DumpTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // getcwd returns the buffer it was given on success and null on failure, so comparing the
    // pointers is the success check.
    ASSERT_EQ(getcwd(cwd_, sizeof cwd_), cwd_);
    ASSERT_EQ(chdir(dir_.c_str()), 0);  // qrvgdump writes its dataset here
    v().anchor->kj_dump = dump_service;
  }
  void TearDown() override {
    // The old directory is restored before the base class removes dir_, so the process is not left
    // in a deleted directory.
    EXPECT_EQ(chdir(cwd_), 0);
    CommandTest::TearDown();
  }
  std::vector<uint8_t> flags() {
    const uint8_t* f = v().anchor->dump_options;
    return std::vector<uint8_t>(f, f + 11);
  }
  char cwd_[4096];
};

TEST_F(DumpTest, OptionBytesChooseTheFlags) {
  struct Case {
    uint8_t o5, o6;
    std::vector<uint8_t> want;
  };
  // Option bits may set one flag or several: o5 = 0x80 sets all eleven, o5 = 0x02 the last six,
  // and o6 = 0x20 just the first of those six. o6 = 0x12 has two bits on and gives two flags, at
  // positions 6 and 9 counted from 0.
  const std::vector<Case> cases = {
      {0x80, 0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}, {0x02, 0, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1}},
      {0x40, 0, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {0x04, 0, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0x08, 0, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}}, {0x10, 0, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
      {0, 0x20, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}}, {0, 0x01, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {0, 0x12, {0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0}},
      {0, 0, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},  // nothing given: the default
  };
  for (const Case& k : cases) {
    // The lambda holds k by reference, which is good only because it runs within the same pass of
    // the loop and is replaced in the next.
    program("CMDA", [&](vosk_program* p, int) {
      vosk_dump_transaction(p, "DMP1", nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, k.o5,
                            k.o6);
    });
    EXPECT_EQ(run("CMDA"), kTaskEnded);
    EXPECT_EQ(flags(), k.want) << int(k.o5) << " " << int(k.o6);
    EXPECT_EQ(v().anchor->dump_kind, 0);
    EXPECT_EQ(v().anchor->dump_area, nullptr);
    EXPECT_EQ(std::string(v().anchor->dump_code, 8), "DMP1    ");
  }
}

TEST_F(DumpTest, ATransactionDumpLandsInTheRegionFilesDirectory) {
  const std::string zj = dir_ + "/zj";
  std::filesystem::create_directories(zj + "/files/sys");
  std::filesystem::create_directories(dir_ + "/lib");
  // The working directory and ZJDIR differ on purpose: the dataset has to appear under ZJDIR's
  // files/sys, and the check on dir_/lib shows that it did not follow the working directory.
  ASSERT_EQ(chdir((dir_ + "/lib").c_str()), 0);  // where task processes run
  setenv("ZJDIR", zj.c_str(), 1);
  char area[32] = "THE AREA";
  char seg1[8] = {'S', 'E', 'G', 'M', 'E', 'N', 'T', '1'};
  char seg2[4] = {'S', 'E', 'G', '2'};
  void* segments[2] = {seg1, seg2};
  // Each length is a four-byte big-endian number, written out byte by byte: 0,0,0,8 is 8 for seg1
  // and 0,0,0,4 is 4 for seg2.
  unsigned char lengths[8] = {0, 0, 0, 8, 0, 0, 0, 4};
  char number[10] = {};
  program("CMDA", [&](vosk_program* p, int) {
    const int32_t count = 2;
    vosk_dump_transaction(p, "DMP4", area, 32, 0, &count, segments, lengths, number, 0, 0);
  });
  std::memcpy(eib().eibtrmid, "T001", 4);
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  // Unset before the ASSERT lines below, which can leave the test early and would otherwise leave
  // ZJDIR pointing at a removed directory.
  unsetenv("ZJDIR");
  EXPECT_EQ(std::string(number, 9), "000000001");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/lib/qrvdumpa.rec"));
  std::vector<dump::Record> records;
  ASSERT_TRUE(dump::read_dataset(zj + "/files/sys/qrvdumpa.rec", &records));
  std::vector<std::string> user;
  for (const dump::Area& a : dump::areas_of(records)) {
    if (a.marker.section == 0 && a.marker.type == dump::kTypeUserStorage)
      user.emplace_back(a.bytes.begin(), a.bytes.end());
  }
  // Three areas are expected in a fixed order: the 32-byte area first, then the two segments as
  // they stand in the array.
  ASSERT_EQ(user.size(), 3u);
  EXPECT_EQ(user[0], std::string(area, 32));
  EXPECT_EQ(user[1], "SEGMENT1");
  EXPECT_EQ(user[2], "SEG2");
  dump::DumpSummary s;
  ASSERT_TRUE(dump::summarize_dump(zj + "/files/sys/qrvdumpa.rec", &s));
  EXPECT_EQ(std::string(s.request.code, 8), "DMP4    ");
  EXPECT_EQ(s.request.kind, 3);
  EXPECT_EQ(s.number, 1u);
}

TEST_F(DumpTest, AreaSegmentsAndTheDumpNumber) {
  char area[32] = "DUMPED";
  void* segments[2] = {area, area + 8};
  unsigned char lengths[8] = {0, 0, 0, 8, 0, 0, 0, 8};
  char number[10] = {};
  uint32_t written_before = 0;
  program("CMDA", [&](vosk_program* p, int) {
    const int32_t count = 500;
    // Read inside the body, just before the command, so that the expected number is exactly one
    // above it.
    written_before = v().anchor->dump_written;
    vosk_dump_transaction(p, "DMP2", area, 32, 0, &count, segments, lengths, number, 0, 0);
  });
  std::memcpy(eib().eibtrmid, "T001", 4);
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  GlobalRequestAnchor* a = v().anchor;
  EXPECT_EQ(a->dump_area, area);
  EXPECT_EQ(a->dump_area_length, 32u);
  EXPECT_EQ(a->dump_segments, segments);
  EXPECT_EQ(a->dump_segment_lengths, lengths);
  EXPECT_EQ(a->dump_segment_count, 128u);
  EXPECT_EQ(a->dump_kind, 3);
  EXPECT_EQ(flags(), std::vector<uint8_t>(11, 0));  // given parts: no default option
  char want[10];
  // Nine digits and the closing null fill want exactly. With no dump written before, the expected
  // number is 000000001.
  std::snprintf(want, sizeof want, "%09u", written_before + 1);
  EXPECT_EQ(std::string(number, 9), want);

  // Negative lengths and counts dump nothing.
  struct Case {
    uint32_t length;
    int32_t count;
    uint32_t resp;
  };
  // 0xFFFF is -1 when taken as a signed halfword. The bad length is answered with 22 and the bad
  // count with 16, so the two refusals can be told apart.
  for (Case k : {Case{0xFFFF, 1, 22}, Case{8, -1, 16}}) {
    uint32_t written = 0;
    program("CMDA", [&](vosk_program* p, int) {
      vosk_reg_entry list[3];
      vosk_reg(&list[0], 17, 0);
      vosk_reg(&list[1], 23, 0);
      vosk_list_end(&list[2]);
      // With the registered conditions ignored, control comes back to the body after the refusal,
      // and the change in dump_written can be taken there.
      vosk_ignore_condition(p, list);
      written = v().anchor->dump_written;
      vosk_dump_transaction(p, "DMP3", area, k.length, 0, &k.count, segments, lengths, number,
                            0, 0);
      // written first holds the counter before the command and now the difference, so 0 means that
      // no dump was counted.
      written = v().anchor->dump_written - written;
    });
    EXPECT_EQ(run("CMDA"), kTaskEnded);
    EXPECT_EQ(resp(eib()), k.resp);
    EXPECT_EQ(written, 0u);
  }
}

TEST_F(DumpTest, DumpSystemCallerText) {
  struct Case {
    int32_t length;
    uint32_t resp, resp2;
    const char* caller;
  };
  // The length picks how much of the nine-character text is used: 5 gives CALLR padded with blanks
  // to eight, and 8 fills the field without padding. 9 is one too many and is refused just as -1
  // is.
  for (Case k : {Case{5, 0, 0, "CALLR   "}, Case{8, 0, 0, "CALLRTXT"}, Case{9, 16, 7, nullptr},
                 Case{-1, 16, 7, nullptr}}) {
    char number[9];
    program("CMDA", [&](vosk_program* p, int) {
      vosk_reg_entry list[2];
      vosk_reg(&list[0], 17, 0);
      vosk_list_end(&list[1]);
      vosk_ignore_condition(p, list);
      vosk_dump_system(p, "SYS1", "CALLRTXTX", k.length, number);
    });
    // Cleared before each run, so that a caller left by the case before cannot satisfy the check.
    std::memset(v().anchor->dump_caller, 0, 8);
    EXPECT_EQ(run("CMDA"), kTaskEnded);
    EXPECT_EQ(resp(eib()), k.resp) << k.length;
    EXPECT_EQ(resp2(eib()), k.resp2);
    if (k.caller != nullptr) {
      EXPECT_EQ(std::string(v().anchor->dump_caller, 8), k.caller);
      EXPECT_EQ(v().anchor->dump_kind, 8);
    }
  }
}

using TraceTest = CommandTest;

TEST_F(TraceTest, UserEntries) {
  struct Case {
    uint16_t number;
    int32_t length;     // -1: no data
    int always;
    uint8_t switch_on;
    uint32_t resp, resp2;
    int entries;
  };
  // The data is split into entries of 8 bytes, the last one padded: 9 bytes make 2 entries and
  // 4000 make 500, while 4001 is refused with 22. Length 0 still makes one entry, with zeros as
  // its data. Number 199 is taken, but 200 and 0xFFFF are refused with reason 1. With the switch
  // off the command is refused with reason 3 unless always is set.
  const Case cases[] = {
      {0, 0, 0, 1, 0, 0, 1},     {199, 9, 0, 1, 0, 0, 2},    {200, 8, 0, 1, 16, 1, 0},
      {5, 4000, 0, 1, 0, 0, 500}, {5, 4001, 0, 1, 22, 0, 0}, {5, 8, 0, 0, 16, 3, 0},
      {5, 8, 1, 0, 0, 0, 1},     {0xFFFF, 8, 1, 1, 16, 1, 0},
  };
  static char data[4001];
  std::memset(data, 'D', sizeof data);
  // Byte 8 is the first one of the second entry, so the 9-byte case must show Z followed by seven
  // blanks there.
  std::memcpy(data + 8, "Z", 1);
  for (const Case& k : cases) {
    area()->command_trace = k.switch_on;
    area()->trace_table->next.set(1);
    program("CMDA", [&](vosk_program* p, int) {
      vosk_reg_entry list[3];
      vosk_reg(&list[0], 17, 0);
      vosk_reg(&list[1], 23, 0);
      vosk_list_end(&list[2]);
      vosk_ignore_condition(p, list);
      // Reset again inside the body, so that the table holds nothing from the task's start or from
      // the ignore command when the tested command begins.
      area()->trace_table->next.set(1);
      vosk_enter_trace(p, k.number, k.length == 0 ? data : data, k.length, k.always);
    });
    EXPECT_EQ(run("CMDA"), kTaskEnded);
    EXPECT_EQ(resp(eib()), k.resp) << k.number << " " << k.length;
    EXPECT_EQ(resp2(eib()), k.resp2) << k.number << " " << k.length;
    std::vector<TraceEntry> user;
    const TraceTable* t = area()->trace_table.get();
    for (uint16_t i = 1; i < t->next.get(); ++i) {
      // The top bit of kind is masked out, so 0x20 and 0xA0 both count as user entries.
      if ((t->slots[i - 1].kind & 0x7F) == 0x20) user.push_back(t->slots[i - 1]);
    }
    ASSERT_EQ(static_cast<int>(user.size()), k.entries) << k.number << " " << k.length;
    if (k.entries > 0) {
      EXPECT_EQ(user[0].type, 0);
      EXPECT_EQ(user[0].point, k.number & 0xFF);
    }
    if (k.length == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(user[0].a), 8), std::string(8, '\0'));
    }
    if (k.length == 9) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(user[1].a), 8), "Z       ");
    }
  }
}

using DeEditTest = CommandTest;

std::string ebcdic(const std::string& s) {
  std::string out(s.size(), '\0');
  latin1_to_ebcdic(s.data(), out.data(), s.size());
  return out;
}

TEST_F(DeEditTest, EditedNumbersBecomeZonedNumbers) {
  struct Case {
    std::string in;
    std::string out;  // ASCII; the last digit negative when `negative`
    bool negative;
  };
  // The result keeps the length of the field: digits move to the right and zeros fill the left.
  // The ten characters of "  1,234.5-" leave the digits 12345, hence 0000012345, and the minus
  // sign makes the last digit negative. CR works as a minus sign too, even with blanks behind it.
  const std::vector<Case> cases = {
      {"  1,234.5-", "0000012345", true}, {"12CR", "0012", true},
      {"1", "1", false},                    {"X1", "01", false},                    {"    ", "0000", false}, {"$12.00 ", "0001200", false},
      {"12CR  ", "000012", true},
  };
  for (bool in_ebcdic : {false, true}) {
    for (const Case& k : cases) {
      std::string field = in_ebcdic ? ebcdic(k.in) : k.in;
      // The code of the field has to match the program that edits it: CMDE gets the EBCDIC fields
      // and CMDA the ASCII ones.
      program(in_ebcdic ? "CMDE" : "CMDA", [&](vosk_program* p, int) {
        vosk_deedit(p, field.data(), static_cast<uint16_t>(field.size()));
      });
      EXPECT_EQ(run(in_ebcdic ? "CMDE" : "CMDA"), kTaskEnded);
      std::string want = in_ebcdic ? ebcdic(k.out) : k.out;
      if (k.negative) {
        char& d = want.back();
        // The sign is carried in the zone of the last digit. A negative 5 turns from X'F5' into
        // X'D5' in EBCDIC, and from 0x35 into 0x75 in ASCII.
        d = in_ebcdic ? static_cast<char>(d & ~0x20) : static_cast<char>(d | 0x40);
      }
      EXPECT_EQ(field, want) << k.in << (in_ebcdic ? " EBCDIC" : " ASCII");
    }
  }
  // "CR" in 2 characters is no sign: from an ASCII program nothing is left, from an EBCDIC
  // one its "R" (X'D9') is a signed digit and is kept.
  std::string cr = "CR";
  program("CMDA", [&](vosk_program* p, int) { vosk_deedit(p, cr.data(), 2); });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_EQ(cr, "00");
  cr = ebcdic("CR");
  program("CMDE", [&](vosk_program* p, int) { vosk_deedit(p, cr.data(), 2); });
  EXPECT_EQ(run("CMDE"), kTaskEnded);
  EXPECT_EQ(cr, "\xF0\xD9");
  // A signed digit at the end is kept as it stands.
  std::string field = "12s";
  // In ASCII "s" is 0x73, the digit 3 (0x33) with the sign bit 0x40 on, so the field already reads
  // as a negative 123.
  program("CMDA", [&](vosk_program* p, int) { vosk_deedit(p, field.data(), 3); });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_EQ(field, "12s");
}

// Puts a recorder in the message service's slot, so that each message the command issues is kept
// in sent_ and none is really sent. The recorder returns 0, and the command goes on to its next
// piece.
class OperatorMessageTest : public CommandTest {
 protected:
  struct Sent {
    std::string id;
    std::string switches;
    std::vector<std::string> inserts;
  };
  void SetUp() override {
    // The base class comes first because it creates the harness whose slot is replaced.
    CommandTest::SetUp();
    h().record_slot(Slot::Msgsr, [this](void* arg) {
      auto* b = static_cast<msg::MsgBlock*>(arg);
      Sent s;
      s.id = std::string(b->letters, 2) + std::string(b->number, 4);
      s.switches.assign(b->switches, 10);
      // The count is a big-endian halfword in the block and must be converted before it can bound
      // the loop.
      for (int i = 0; i < load_be16(b->insert_count); ++i) s.inserts.push_back(b->inserts[i]);
      sent_.push_back(s);
      return 0;
    });
  }
  // Issues one operator message and leaves in sent_ only what that call produced. A negative
  // length is replaced by the size of the text, and a null action means that none is given.
  void send(const std::string& text, const int32_t* action, int32_t length = -1) {
    sent_.clear();
    program("CMDA", [&](vosk_program* p, int) {
      vosk_reg_entry list[2];
      vosk_reg(&list[0], 17, 0);
      vosk_list_end(&list[1]);
      vosk_ignore_condition(p, list);
      vosk_write_operator(p, text.data(), length < 0 ? static_cast<int32_t>(text.size()) : length,
                          action);
    });
    EXPECT_EQ(run("CMDA"), kTaskEnded);
  }
  std::vector<Sent> sent_;
};

TEST_F(OperatorMessageTest, ActionCodesAndLengths) {
  struct Case {
    int32_t action;  // -1 absent
    const char* id;  // null: refused
    uint32_t resp2;
  };
  // The action code chooses the message number: 3, 11 and 2 give OP0001, OP0002 and OP0003, and no
  // action gives OP0000. Codes 4 and 0 are refused before a message is made. The -1 is a mark of
  // this table and goes to the command as a null pointer.
  for (Case k : {Case{3, "OP0001", 0}, Case{11, "OP0002", 0}, Case{2, "OP0003", 0},
                 Case{-1, "OP0000", 0}, Case{4, nullptr, 6}, Case{0, nullptr, 6}}) {
    send("HELLO OPERATOR", k.action < 0 ? nullptr : &k.action);
    if (k.id == nullptr) {
      EXPECT_TRUE(sent_.empty());
      EXPECT_EQ(resp(eib()), 16u);
      EXPECT_EQ(resp2(eib()), k.resp2);
      continue;
    }
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].id, k.id);
    EXPECT_EQ(sent_[0].switches, " 1        ");
    ASSERT_EQ(sent_[0].inserts.size(), 5u);
    // The first insert is the piece counter, empty when the text fits one message; the fifth is
    // the text itself.
    EXPECT_EQ(sent_[0].inserts[0], "");
    EXPECT_EQ(sent_[0].inserts[4], "HELLO OPERATOR");
  }
  for (int32_t length : {0, 691, -5}) {
    std::string text(700, 'x');
    send(text, nullptr, length);
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(resp(eib()), 16u);
    EXPECT_EQ(resp2(eib()), 1u);
  }
}

TEST_F(OperatorMessageTest, LongTextsAreCutIntoNumberedPiecesAtBlanks) {
  // 113 characters are the longest text seen here to go out whole; the 114 further down already
  // need two pieces.
  send(std::string(113, 'a'), nullptr);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].inserts[0], "");

  // Each word carries its own offset in the text (word0, word6, word12), so a piece lost, repeated
  // or out of order would show when the pieces are joined.
  std::string text;
  while (text.size() < 300) text += "word" + std::to_string(text.size()) + " ";
  text.resize(300);
  send(text, nullptr);
  ASSERT_GT(sent_.size(), 1u);
  std::string joined;
  for (std::size_t i = 0; i < sent_.size(); ++i) {
    char counter[48];
    std::snprintf(counter, sizeof counter, "%02zu of %02zu", i + 1, sent_.size());
    EXPECT_EQ(sent_[i].inserts[0], counter);
    const std::string& piece = sent_[i].inserts[4];
    EXPECT_LE(piece.size(), 69u);
    if (i + 1 < sent_.size()) {
      // A cut is good when the piece ends in a blank or the next character of the text is one. The
      // two added blanks keep that look ahead within the string at the end of the text.
      const std::string t = text + "  ";
      const bool at_blank = piece.back() == ' ' || t[joined.size() + piece.size()] == ' ';
      EXPECT_TRUE(at_blank) << piece;
    }
    joined += piece;
  }
  // The joined pieces may be longer than the text, so just its first 300 characters are compared.
  EXPECT_EQ(joined.substr(0, text.size()), text);

  std::string no_blanks(114, 'b');
  send(no_blanks, nullptr);
  ASSERT_EQ(sent_.size(), 2u);
  // With no blank to cut at, the first piece takes the full 69 characters, which leaves 45 for the
  // second.
  EXPECT_EQ(sent_[0].inserts[4], std::string(69, 'b'));
  EXPECT_EQ(sent_[0].inserts[0], "01 of 02");

  // Blanks placed so that every piece is short: more than 11 pieces are refused.
  std::string short_pieces;
  while (short_pieces.size() < 690) short_pieces += std::string(35, 'c') + " ";
  // Two words of 35 and the blank between them need 71 characters, more than the 69 of a piece, so
  // each full word takes a piece of its own. The 690 characters hold 19 such words, well over the
  // limit.
  short_pieces.resize(690);
  send(short_pieces, nullptr);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(resp(eib()), 16u);
  EXPECT_EQ(resp2(eib()), 1u);
}

TEST_F(OperatorMessageTest, WithoutTheMessageServiceTheTaskAbendsFunc) {
  // Takes out the recorder that SetUp installed, so the command finds an empty slot; this body
  // ignores no conditions.
  v().slots[static_cast<int>(Slot::Msgsr)] = nullptr;
  program("CMDA", [&](vosk_program* p, int) { vosk_write_operator(p, "TEXT", 4, nullptr); });
  EXPECT_EQ(run("CMDA"), kTaskAbended);
  EXPECT_EQ(abend_code(), "FUNC");
}

}  // namespace
}  // namespace qrv
