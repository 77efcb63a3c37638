// Operations and their statuses on indexed, entry-sequenced and relative files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/bytes/bytes.h"
#include "platform/rfh/rfh.h"
#include "platform/rfh/test_support.h"

namespace qrv::rfh {
namespace {

using testing::Block;
using testing::TempDir;

// One step of a table: the area to put first (empty: keep), the operation, the status and,
// for a read, the record expected in the area.
struct Step {
  const char* what;
  uint16_t op;
  std::string area;
  // Key of reference: 0 is the prime key, 1 and up are the alternate keys in order of definition.
  uint16_t key = 0;
  const char* status = "00";
  // Empty means the area is not compared, which suits both changes and failing reads.
  std::string record = "";
  int64_t number = -1;  // relative files: the number put in the block first (-1: keep)
};

// Runs the steps in order on one block, so the open state, position, locks and area of one step
// carry over to the next. A mismatch is reported under the step's `what` and the later steps still
// run, so one early failure can cause several more.
void run(Block& b, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    if (!s.area.empty()) b.put(s.area);
    if (s.number >= 0) b.number(static_cast<uint32_t>(s.number));
    // Set at every step, so a step that names no key goes back to key 0. A sequence of reads along
    // key 1 therefore has to name it each time.
    b.key_of_reference(s.key);
    EXPECT_EQ(b.op(s.op), s.status) << s.what;
    if (!s.record.empty()) {
      EXPECT_EQ(b.record(), s.record) << s.what;
    }
  }
}

// Records: prime key 0-3, alternate key 1 at 4-6 with duplicates, alternate key 2 at 7-9
// unique; minimum 10, maximum 40.
class IndexedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion, so that no test body runs against a file that could not be created.
    ASSERT_EQ(testing::rfhcreate({path_, "-oKEYED", "-n10", "-x40", "-k0,4", "-a4,3,D", "-a7,3"}), 0);
  }
  TempDir dir_;
  // Must stay below `dir_`: members are initialised in the order of declaration, and this one
  // calls it.
  std::string path_ = dir_.at("KSDS01");
};

// Walks one file through a whole life: filled, read, rewritten, deleted from, closed, then
// reopened for position reads and for input only. Every part relies on the records the part before
// it left, so inserting or moving a step changes what later ones find.
TEST_F(IndexedTest, OperationsAnswerTheirStatuses) {
  Block b(path_, kIndexed, 40);
  ASSERT_EQ(b.open(), "00");
  EXPECT_EQ(b.cb.open_mode, kModeInputOutput);
  EXPECT_EQ(max_length(b.cb), 40);
  EXPECT_EQ(min_length(b.cb), 10);
  // "0001AAAX01one" has prime key 0001, key 1 AAA and key 2 X01. 0002 repeats AAA, which is
  // allowed and answers "02"; repeating 0001 or X01 answers "22". Those refused writes must leave
  // nothing behind, as 0003 with X03 is accepted later. The length limits are met from outside: 7
  // bytes, and 10 + 31 = 41. Reading AAA answers "02" while another AAA follows, and "00" at the
  // last one or once 0002 has moved to DDD. After 0001 is deleted, a start at 0001 or above still
  // succeeds, because 0002 remains.
  run(b, {
             {"write", kWrite, "0001AAAX01one"},
             {"write duplicate alternate", kWrite, "0002AAAX02two", 0, "02"},
             {"write duplicate prime", kWrite, "0001BBBX03", 0, "22"},
             {"write duplicate unique alternate", kWrite, "0003BBBX01", 0, "22"},
             {"write too short", kWrite, "0004BBB", 0, "44"},
             {"write too long", kWrite, std::string("0004BBBX04") + std::string(31, 'z'), 0, "44"},
             {"write third", kWrite, "0003CCCX03three"},
             {"read by prime", kReadRandom, "0002", 0, "00", "0002AAAX02two"},
             {"read by duplicate key", kReadRandom, "xxxxAAA", 1, "02", "0001AAAX01one"},
             {"next duplicate, the last", kReadNext, "", 1, "00", "0002AAAX02two"},
             {"next in key 1", kReadNext, "", 1, "00", "0003CCCX03three"},
             {"end", kReadNext, "", 1, "10"},
             {"after the end", kReadNext, "", 1, "46"},
             {"read missing", kReadRandom, "0009", 0, "23"},
             {"read by unique key", kReadRandom, "0000000X03", 2, "00", "0003CCCX03three"},
             {"read with an unknown key of reference", kReadRandom, "0001", 4, "39"},
             {"rewrite", kRewrite, "0002DDDX02two-new"},
             {"read rewritten", kReadRandom, "0002", 0, "00", "0002DDDX02two-new"},
             {"read by the new duplicate value", kReadRandom, "xxxxDDD", 1, "00", "0002DDDX02two-new"},
             {"the old value lost it", kReadRandom, "xxxxAAA", 1, "00", "0001AAAX01one"},
             {"rewrite a unique key", kRewrite, "0002DDDX07two-7"},
             {"read by the new unique value", kReadRandom, "0000000X07", 2, "00", "0002DDDX07two-7"},
             {"the old unique value is free", kReadRandom, "0000000X02", 2, "23"},
             {"rewrite the data alone", kRewrite, "0002DDDX07two-new"},
             {"read by the kept unique value", kReadRandom, "0000000X07", 2, "00", "0002DDDX07two-new"},
             {"read by the kept duplicate value", kReadRandom, "xxxxDDD", 1, "00", "0002DDDX07two-new"},
             {"rewrite missing", kRewrite, "0009DDDX09", 0, "23"},
             {"rewrite onto a unique key", kRewrite, "0002DDDX03", 0, "22"},
             {"rewrite too short", kRewrite, "0002", 0, "44"},
             {"delete", kDelete, "0001"},
             {"read deleted", kReadRandom, "0001", 0, "23"},
             {"delete again", kDelete, "0001", 0, "23"},
             {"start at a missing key", kStartEqual, "0001", 0, "23"},
             {"start", kStartNotLess, "0001", 0, "00"},
             {"unlock record", kUnlockRecord, "0002"},
             {"unlock file", kUnlockFile, ""},
             {"read with lock", kReadRandomLock, "0003", 0, "00", "0003CCCX03three"},
             {"read with lock, kept", kReadRandomLockKeep, "0002", 0, "00", "0002DDDX07two-new"},
             {"next with lock", kReadNextLock, "", 0, "00", "0003CCCX03three"},
             {"open again", kOpenInputOutput, "", 0, "41"},
             {"information on an open block", kFileInformation, "", 0, "41"},
             {"delete file on an open block", kDeleteFile, "", 0, "41"},
             {"close", kClose, ""},
             {"read when closed", kReadRandom, "0002", 0, "42"},
             {"close when closed", kClose, "", 0, "42"},
         });
  // Closing also resets the mode in the caller's block, and the failed operations after it leave
  // that so.
  EXPECT_EQ(b.cb.open_mode, kModeNotOpen);

  // The record position brings a read back to its record.
  ASSERT_EQ(b.open(), "00");
  b.put("0003").key_of_reference(0);
  ASSERT_EQ(b.op(kReadRandom), "00");
  // Saved while 0003 is current. The read of 0002 that follows moves away from it, so the position
  // read cannot pass by just returning the current record again.
  uint32_t pos3 = record_position(b.cb);
  b.put("0002");
  ASSERT_EQ(b.op(kReadRandom), "00");
  set_record_position(&b.cb, pos3);
  EXPECT_EQ(b.op(kReadPosition), "00");
  EXPECT_EQ(b.record(), "0003CCCX03three");
  // A position that belongs to no record answers like a key that is not there.
  set_record_position(&b.cb, 999);
  EXPECT_EQ(b.op(kReadPositionAlt), "23");
  EXPECT_EQ(b.close(), "00");

  // Input mode refuses changes.
  ASSERT_EQ(b.open(kOpenInput), "00");
  // A refused write answers "48", a refused rewrite or delete "49". The closing read shows that
  // 0002 still has its old contents.
  run(b, {
             {"write in input mode", kWrite, "0005EEEX05", 0, "48"},
             {"rewrite in input mode", kRewrite, "0002EEEX05", 0, "49"},
             {"delete in input mode", kDelete, "0002", 0, "49"},
             {"read in input mode", kReadRandom, "0002", 0, "00", "0002DDDX07two-new"},
         });
  EXPECT_EQ(b.close(), "00");
}

TEST_F(IndexedTest, InformationCreationAndDeletionOfFiles) {
  // This block is never opened: file information works on a closed block and fills in the
  // organisation, lengths and key definitions.
  Block info(path_, kIndexed, 40);
  ASSERT_EQ(info.op(kFileInformation), "00");
  EXPECT_EQ(info.cb.organisation, kIndexed);
  EXPECT_EQ(max_length(info.cb), 40);
  EXPECT_EQ(min_length(info.cb), 10);
  EXPECT_EQ(info.cb.recording_mode, 1);
  EXPECT_NE(info.cb.format, kFormatNoLengthCheck);
  KeySpec keys[4];
  // The array has room for four definitions, so a result of 3 is the file's own count and not the
  // limit of the array. The tests below reuse these definitions to create files.
  ASSERT_EQ(read_key_definitions(info.keys(), keys, 4), 3);
  EXPECT_EQ(keys[0].offset, 0u);
  EXPECT_EQ(keys[0].length, 4u);
  EXPECT_EQ(keys[1].offset, 4u);
  EXPECT_TRUE(keys[1].duplicates);
  EXPECT_EQ(keys[2].offset, 7u);
  EXPECT_FALSE(keys[2].duplicates);
  EXPECT_EQ(load_be16(info.keys() + 6), 3);  // the count at bytes 7-8 of the header

  // Creating over an existing indexed file answers "9F" and leaves it alone.
  Block again(path_, kIndexed, 40);
  ASSERT_TRUE(write_key_definitions(again.keys(), keys, 1));
  set_min_length(&again.cb, 10);
  EXPECT_EQ(again.op(kOpenOutput), "9F");

  // X'FA01' creates a file from the block, not recoverable, open for output.
  std::string fresh = dir_.at("NEWKSDS");
  Block c(fresh, kIndexed, 30);
  set_min_length(&c.cb, 8);
  c.cb.recording_mode = 1;
  // Takes the first two definitions only: the prime key at 0-3 and the duplicate key at 4-6. The
  // 11-byte record written below fits the limits of 8 and 30.
  ASSERT_TRUE(write_key_definitions(c.keys(), keys, 2));
  ASSERT_EQ(c.op(kOpenOutput), "00");
  EXPECT_EQ(c.cb.open_mode, kModeOutput);
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits. They must be exactly 0660 whatever
  // the umask: under 022, a plain creation with 0660 would give 0640.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  ASSERT_EQ(::stat((fresh + "-lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  // Output mode accepts writes only: reads and starts answer "47", a rewrite "49". Reopening the
  // same block for input and output then shows that the record was stored. The last step closes
  // it, since deleting through an open block answers "41".
  run(c, {
             {"write in output mode", kWrite, "0001AAAXnew"},
             {"read in output mode", kReadRandom, "0001", 0, "47"},
             {"start in output mode", kStartNotLess, "0001", 0, "47"},
             {"rewrite in output mode", kRewrite, "0001AAAXnew", 0, "49"},
             {"close", kClose, ""},
             {"reopen", kOpenInputOutput, ""},
             {"read back", kReadRandom, "0001", 0, "00", "0001AAAXnew"},
             {"close", kClose, ""},
         });

  // Deleting a file takes its side files with it; then it is not found.
  EXPECT_EQ(c.op(kDeleteFile), "00");
  EXPECT_NE(::stat(fresh.c_str(), &st), 0);
  EXPECT_NE(::stat((fresh + "-lock").c_str(), &st), 0);
  // Once the file is gone, opening, deleting and asking for information all give the same "35".
  EXPECT_EQ(c.open(), "35");
  EXPECT_EQ(c.op(kDeleteFile), "35");
  EXPECT_EQ(c.op(kFileInformation), "35");
}

TEST_F(IndexedTest, FilesThatAreNotTheirsAreRefused) {
  Block rel(path_, kRelative, 40);
  EXPECT_EQ(rel.open(), "39");  // organisation differs
  // The path exists but holds plain text, so the answer is "39" and not the "35" of a file that is
  // not there.
  std::string plain = dir_.at("PLAIN");
  { std::FILE* f = std::fopen(plain.c_str(), "w"); std::fputs("not a database\n", f); std::fclose(f); }
  Block p(plain, kIndexed, 40);
  EXPECT_EQ(p.open(), "39");
  EXPECT_EQ(p.op(kFileInformation), "39");
}

// Tries four operations with four organisations, 16 blocks in all, on one path that is never
// created. Opening for output is left out because it does create files.
TEST(MissingFileTest, OpensOfAMissingFileCreateNothing) {
  TempDir dir;
  std::string path = dir.at("NOFILE");
  for (uint16_t op : {kOpenInput, kOpenInputOutput, kFileInformation, kDeleteFile}) {
    for (uint8_t org : {kIndexed, kRelative, kLineSequential, kRecordSequential}) {
      Block b(path, org, 80);
      // The cast makes the organisation print as a number; a uint8_t would print as a character.
      EXPECT_EQ(b.op(op), "35") << std::hex << op << " org " << int(org);
    }
  }
  // Counted after all the combinations, so a file left by any one of them shows up here.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename() != "run") ++entries;  // the registry may be made
  }
  EXPECT_EQ(entries, 0);
}

// Drives a relative file by record number, with the number put in the block before the operation
// instead of a key in the area.
TEST(RelativeTest, NumbersAndTheirStatuses) {
  TempDir dir;
  std::string path = dir.at("RRDS01");
  ASSERT_EQ(testing::rfhcreate({path, "-oRELATIVE", "-x20"}), 0);
  Block wrong(path, kRelative, 21);
  EXPECT_EQ(wrong.open(), "39");  // the block's maximum differs from the file's
  Block b(path, kRelative, 20);
  ASSERT_EQ(b.open(), "00");
  // Each record is one digit repeated to the full 20 bytes, so the contents alone tell which
  // record a read returned.
  std::string r5(20, '5'), r9(20, '9'), r7(20, '7');
  // Valid numbers run from 1 to 999999999: writing 0 or 1000000000 answers "24", while reading 0
  // is merely not found, "23". The failed read of 6 loses the position, so the next read answers
  // "46". Starting at 6 or above skips the gap to 999999999, and the read after it returns that
  // very record, not the one behind it. The same holds backwards: the first previous gives
  // 999999999, the second gives 5.
  run(b, {
             {"write number 0", kWrite, r5, 0, "24", "", 0},
             {"write above the maximum", kWrite, r5, 0, "24", "", 1000000000},
             {"write 5", kWrite, r5, 0, "00", "", 5},
             {"write 5 again", kWrite, r5, 0, "22", "", 5},
             {"write at the maximum number", kWrite, r9, 0, "00", "", 999999999},
             {"write too short", kWrite, std::string(19, 'x'), 0, "44", "", 7},
             {"read 5", kReadRandom, "", 0, "00", r5, 5},
             {"read 6", kReadRandom, "", 0, "23", "", 6},
             {"read next after 23", kReadNext, "", 0, "46"},
             {"start at 6 or above", kStartNotLess, "", 0, "00", "", 6},
             {"next gives the record found", kReadNext, "", 0, "00", r9},
             {"start at 0", kStartEqual, "", 0, "23", "", 0},
             {"start at or below the maximum", kStartNotGreater, "", 0, "00", "", 999999999},
             {"previous gives the record found", kReadPrevious, "", 0, "00", r9},
             {"previous", kReadPrevious, "", 0, "00", r5},
             {"rewrite 5", kRewrite, r7, 0, "00", "", 5},
             {"rewrite 6", kRewrite, r7, 0, "23", "", 6},
             {"read 0", kReadRandom, "", 0, "23", "", 0},
             {"read rewritten 5", kReadRandom, "", 0, "00", r7, 5},
             {"delete 5", kDelete, "", 0, "00", "", 5},
             {"delete 5 again", kDelete, "", 0, "23", "", 5},
             {"read deleted 5", kReadRandom, "", 0, "23", "", 5},
         });
  EXPECT_EQ(b.close(), "00");
}

// Here the prime key is the record's address, four big-endian bytes at the front of the area.
TEST(EntrySequencedTest, AddressPrimeKeyAndTheLastRecordBelowAKey) {
  TempDir dir;
  std::string path = dir.at("ESDS01");
  ASSERT_EQ(testing::rfhcreate({path, "-oENTRY", "-n5", "-x104"}), 0);
  Block b(path, kIndexed, 104);
  ASSERT_EQ(b.open(), "00");
  // The length is passed explicitly because the literal begins with a zero byte, which would
  // otherwise end the string at once.
  std::string first = std::string("\0\0\0\1", 4) + std::string(100, 'a');
  // X'69' is 105: the first record's address 1 plus its 104 bytes. With one data byte this record
  // is 5 long, exactly the minimum.
  std::string second = std::string("\0\0\0\x69", 4) + "b";
  ASSERT_EQ(b.put(first).op(kWrite), "00");
  ASSERT_EQ(b.put(second).op(kWrite), "00");
  // The next address: start before X'FFFFFFFF', then read next with lock gives the last.
  b.key_at(0, "\xff\xff\xff\xff");
  // No address lies above X'FFFFFFFF', so the start settles on the highest one below it, 105, and
  // the following read returns that record itself.
  ASSERT_EQ(b.op(kStartLess), "00");
  ASSERT_EQ(b.op(kReadNextLock), "00");
  EXPECT_EQ(b.record(), second);
  // The four address bytes are enough to name the record whose lock is given back.
  EXPECT_EQ(b.put(second.substr(0, 4)).op(kUnlockRecord), "00");
  EXPECT_EQ(b.close(), "00");
}

}  // namespace
}  // namespace qrv::rfh
