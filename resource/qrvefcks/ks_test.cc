// The key-sequenced organisation on a real file: 16-byte keys, variable records of 20 to 100
// bytes, an alternate key with duplicates (bytes 17-24) and a path over it.
#include <gtest/gtest.h>

#include <string>

#include "resource/filectl/testing/file_bench.h"

namespace qrv::fc {
namespace {

using testing::Bench;

// Thirteen zero-padded digits after "KEY" fill the 16 key bytes, and the terminator takes the
// seventeenth: key(30) is KEY0000000000030. The padding makes byte order follow numeric order,
// which the browse and greater-or-equal tests rely on.
std::string key(int n) {
  char k[17];
  std::snprintf(k, sizeof k, "KEY%013d", n);
  return k;
}
// Key, alternate key, then a body.
std::string record(int n, const std::string& alt, size_t length = 60) {
  std::string r = key(n) + alt;
  // Cuts back to the 16 key bytes, so that the alternate key appended next starts at offset 16,
  // where the file's second key lies. It is then blank-padded or cut to 8 bytes.
  r.resize(16, ' ');
  r += alt;
  r.resize(24, ' ');
  while (r.size() < length) r += static_cast<char>('a' + r.size() % 26);
  return r.substr(0, length);
}

class KeySequenced : public ::testing::Test {
 protected:
  // The definition record and the data file must both exist before the open, which creates
  // neither. Key offsets count from 0 in create_file and positions from 1 in define, so the path's
  // 17 is the file's offset 16.
  void SetUp() override {
    ASSERT_EQ(testing::write_definitions({{"KSFILE", "", ""}}), "");
    ASSERT_EQ(testing::create_file(area_.path() + "/KSFILE", rfh::kIndexed, 24, 100, {0, 16},
                                   {{16, 8, true}}),
              "");
    b_.define("KSFILE", kFileKeySequenced, 100, 24, 1, 16);
    b_.define(&path_, "KSPATH", kFilePath, 100, 24, 17, 8);
    ASSERT_EQ(b_.open(), 0);
    ASSERT_EQ(b_.resp(), 0u) << b_.rcode12();
    ub_ = b_.block(kReadUpdateBlock);
  }

  uint32_t write(const std::string& r) {
    std::string rid = r.substr(0, 16);
    std::string data = r;
    Bench::Cmd c;
    c.fn = kWrite;
    c.block = ub_;
    c.rid = rid.data();
    c.data = data.data();
    c.length_value = static_cast<uint16_t>(r.size());
    return b_.run(c);
  }
  // Keys step by ten, leaving gaps for searches between records. The alternates cycle: load(5)
  // gives ALT1, ALT2, ALT0, ALT1, ALT2.
  void load(int n) {
    for (int i = 1; i <= n; ++i) ASSERT_EQ(write(record(i * 10, "ALT" + std::to_string(i % 3))), 0u);
  }
  // A read; the record read (length from the length argument).
  std::string read(std::string rid, uint8_t mode, uint16_t klv = 0,
                   std::vector<int> options = {}, uint16_t area = 100) {
    std::string out(area, '\0');
    // Goes in as the area size and comes back as the record's length; substr stops at the area's
    // end if the record is longer.
    uint8_t len[2];
    vosk_set_be16(len, area);
    Bench::Cmd c;
    c.block = ub_;
    c.rid = rid.data();
    c.data = out.data();
    c.length = len;
    c.length_value = area;
    c.key_mode = mode;
    c.key_length_value = klv;
    c.options = options;
    b_.run(c);
    return out.substr(0, vosk_be16(len));
  }
  // rid is taken by reference so that the identifier a command leaves there goes into the next
  // call; a test that assigns it anew moves the browse.
  std::string browse(TaskRequestBlock* bb, uint16_t fn, std::string& rid, uint8_t mode = 1,
                     FileDefinition* def = nullptr) {
    std::string out(100, '\0');
    uint8_t len[2];
    vosk_set_be16(len, 100);
    Bench::Cmd c;
    c.fn = fn;
    c.block = bb;
    c.def = def;
    c.rid = rid.data();
    c.data = out.data();
    c.length = len;
    c.length_value = 100;
    c.key_mode = mode;
    if (fn == kStartBrowse || fn == kResetBrowse) {
      c.data = nullptr;
      c.length = nullptr;
      if (mode & 1) c.options.push_back(kOptGreaterEqual);
    }
    // These are the base file's key position and length, as KSFILE is defined, not the path's 17
    // and 8.
    if (def == &path_) c.key_position = 1, c.key_length = 16;
    b_.run(c);
    return out.substr(0, vosk_be16(len));
  }

  testing::TempArea area_;
  Bench b_;
  FileDefinition path_{};
  TaskRequestBlock* ub_ = nullptr;
};

TEST_F(KeySequenced, ReadModesFindTheRightRecord) {
  load(5);
  EXPECT_EQ(read(key(30), 0), record(30, "ALT0"));
  EXPECT_EQ(read(key(31), 1), record(40, "ALT1"));
  // The first fifteen bytes of key(45) are KEY000000000004, which key 40 begins with.
  EXPECT_EQ(read(key(45), 2, 15), record(40, "ALT1"));
  EXPECT_EQ(read("", 2, 0), record(10, "ALT1"));  // L = 0: the first record
  // A prefix no key begins with: generic finds none, generic greater-or-equal the next.
  const std::string before = "KEY00000000000/";
  // "/" sorts just below "0", so the loaded keys are all greater than this prefix and the lowest,
  // 10, is found.
  EXPECT_EQ(read(before, 3, 15), record(10, "ALT1"));
  read(before, 2, 15);
  EXPECT_EQ(b_.resp(), 13u);
  read(key(35), 0);
  EXPECT_EQ(b_.resp(), 13u);
  EXPECT_EQ(b_.resp2(), 80u);
}

TEST_F(KeySequenced, ShortAreaGivesLengerr11WithTheAreaFilled) {
  load(1);
  std::string r = read(key(10), 0, 0, {}, 30);
  EXPECT_EQ(b_.resp(), 22u);
  EXPECT_EQ(b_.resp2(), 11u);
  EXPECT_EQ(r, record(10, "ALT1").substr(0, 30));
}

TEST_F(KeySequenced, VariableWritesArePaddedToTheMinimumAndCutAtTheMaximum) {
  std::string shortr = key(1) + "ABC";
  EXPECT_EQ(write(shortr), 0u);
  std::string got = read(key(1), 0);
  EXPECT_EQ(got, (shortr + std::string(24 - shortr.size(), ' ')));
  std::string longr = record(2, "X", 100) + "overflow";
  // Response 22 does not mean refused: of the 108 bytes the first 100 are stored, as the read
  // below shows.
  EXPECT_EQ(write(longr), 22u);
  EXPECT_EQ(b_.resp2(), 12u);
  EXPECT_EQ(read(key(2), 0), longr.substr(0, 100));
}

TEST_F(KeySequenced, DuplicateWriteAndKeyChangingRewriteAreRefused) {
  load(2);
  EXPECT_EQ(write(record(10, "NEW")), 14u);
  EXPECT_EQ(b_.resp2(), 150u);
  read(key(20), 0, 0, {kOptUpdate});
  ASSERT_EQ(b_.resp(), 0u);
  EXPECT_EQ(ub_->state, kHeld);
  EXPECT_EQ(b_.entry.lock_count, 1);
  std::string changed = record(21, "ALT2");
  Bench::Cmd c;
  c.fn = kRewrite;
  c.block = ub_;
  c.data = changed.data();
  c.length_value = 60;
  EXPECT_EQ(b_.run(c), 16u);
  EXPECT_EQ(b_.resp2(), 23u);
  // The refusal keeps the record held, so the second rewrite needs no new read for update.
  EXPECT_EQ(ub_->state, kHeld);
  std::string same = record(20, "ZZZ");
  c.data = same.data();
  EXPECT_EQ(b_.run(c), 0u);
  EXPECT_EQ(ub_->state, kIdle);
  EXPECT_EQ(b_.entry.lock_count, 0);
  EXPECT_EQ(read(key(20), 0), same);
}

TEST_F(KeySequenced, PathReadsOverDuplicatesGiveDupkeyWhileMoreFollow) {
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(write(record(i, "DUP")), 0u);
  ASSERT_EQ(write(record(9, "ONE")), 0u);
  // Set by hand: SetUp opens through the base definition alone, and it is the open that finds a
  // definition's key number. Key 1 is the alternate key at offset 16.
  path_.key_number = 1;
  TaskRequestBlock* pb = b_.block(kBrowseBlock, 1, 1);
  std::string rid = "DUP     ";
  browse(pb, kStartBrowse, rid, 0, &path_);
  ASSERT_EQ(b_.resp(), 0u);
  std::vector<std::pair<std::string, uint32_t>> seen;
  // Three records share DUP, so the first two reads answer 15 and the third 0, as no further DUP
  // follows; the fourth goes on to ONE.
  for (int i = 0; i < 4; ++i) {
    std::string r = browse(pb, kReadNext, rid, 0, &path_);
    seen.emplace_back(r.substr(0, 16), b_.resp());
  }
  EXPECT_EQ(seen[0], std::make_pair(key(1), 15u));
  EXPECT_EQ(seen[1], std::make_pair(key(2), 15u));
  EXPECT_EQ(seen[2], std::make_pair(key(3), 0u));
  EXPECT_EQ(seen[3], std::make_pair(key(9), 0u));
}

TEST_F(KeySequenced, GenericDeleteCountsWhatItDeletes) {
  load(5);  // keys 10 .. 50
  struct Row {
    std::string rid;
    uint16_t klv;
    uint32_t resp;
    uint16_t count;
  };
  // The rows run in order on one file: the first prefix takes key 30 alone, KEY9 nothing, and
  // length 0 matches the four left of five.
  for (const Row& row : {Row{"KEY000000000003", 15, 0, 1},  // 30
                         Row{"KEY9", 4, 13, 0},
                         Row{"", 0, 0, 4}}) {               // the rest
    std::string rid = row.rid;
    // The filler shows that a count of 0 is stored by the command and not left from before.
    uint8_t count[2] = {0xEE, 0xEE};
    Bench::Cmd c;
    c.fn = kDelete;
    c.block = ub_;
    c.rid = rid.data();
    c.options = {kOptGeneric};
    c.key_mode = 2;
    c.key_length_value = row.klv;
    c.count = count;
    EXPECT_EQ(b_.run(c), row.resp) << row.rid;
    EXPECT_EQ(vosk_be16(count), row.count) << row.rid;
  }
  read("", 2, 0);
  EXPECT_EQ(b_.resp(), 13u);  // nothing left
}

TEST_F(KeySequenced, PreviousAfterNextReturnsTheSameRecord) {
  load(4);
  TaskRequestBlock* bb = b_.block(kBrowseBlock, 1);
  std::string rid = key(10);
  browse(bb, kStartBrowse, rid);
  EXPECT_EQ(browse(bb, kReadNext, rid).substr(0, 16), key(10));
  EXPECT_EQ(browse(bb, kReadNext, rid).substr(0, 16), key(20));
  // Turning round gives the last record once more; the move to 10 takes a second previous.
  EXPECT_EQ(browse(bb, kReadPrevious, rid).substr(0, 16), key(20));
  EXPECT_EQ(browse(bb, kReadPrevious, rid).substr(0, 16), key(10));
  EXPECT_EQ(bb->state, kBackward);
}

TEST_F(KeySequenced, PreviousDirectlyAfterAStart) {
  load(3);
  TaskRequestBlock* bb = b_.block(kBrowseBlock, 1);
  std::string rid = key(15);
  browse(bb, kStartBrowse, rid);
  ASSERT_EQ(b_.resp(), 0u);
  browse(bb, kReadPrevious, rid);
  EXPECT_EQ(b_.resp(), 13u);
  TaskRequestBlock* eb = b_.block(kBrowseBlock, 2);
  // No key is this high, yet the start succeeds and a previous from here begins at the last
  // record.
  std::string ff(16, '\xFF');
  browse(eb, kStartBrowse, ff);
  ASSERT_EQ(b_.resp(), 0u);
  EXPECT_EQ(browse(eb, kReadPrevious, ff).substr(0, 16), key(30));
}

TEST_F(KeySequenced, ChangedIdentifierRestartsAndBrowsesKeepTheirPlace) {
  load(6);
  TaskRequestBlock* one = b_.block(kBrowseBlock, 1);
  TaskRequestBlock* two = b_.block(kBrowseBlock, 2);
  std::string r1 = key(10), r2 = key(40);
  browse(one, kStartBrowse, r1);
  browse(two, kStartBrowse, r2);
  EXPECT_EQ(browse(one, kReadNext, r1).substr(0, 16), key(10));
  EXPECT_EQ(browse(two, kReadNext, r2).substr(0, 16), key(40));
  EXPECT_EQ(browse(one, kReadNext, r1).substr(0, 16), key(20));
  EXPECT_EQ(browse(two, kReadNext, r2).substr(0, 16), key(50));
  // 35 is not the 20 this browse last returned, so it repositions to the next key, 40, while the
  // other browse goes on from 50 to 60.
  r1 = key(35);
  EXPECT_EQ(browse(one, kReadNext, r1).substr(0, 16), key(40));
  EXPECT_EQ(browse(two, kReadNext, r2).substr(0, 16), key(60));
  browse(two, kReadNext, r2);
  EXPECT_EQ(b_.resp(), 20u);
  EXPECT_EQ(b_.resp2(), 90u);
}

TEST_F(KeySequenced, ReadForUpdateThroughAPathOfARecordHeldThroughTheBase) {
  load(2);
  read(key(10), 0, 0, {kOptUpdate});
  ASSERT_EQ(b_.resp(), 0u);
  path_.key_number = 1;
  TaskRequestBlock* pub = b_.block(kReadUpdateBlock, 0, 1);
  std::string rid = "ALT1    ";
  std::string out(100, '\0');
  Bench::Cmd c;
  c.block = pub;
  c.def = &path_;
  c.rid = rid.data();
  c.data = out.data();
  c.length_value = 100;
  c.options = {kOptUpdate};
  c.key_position = 1;
  c.key_length = 16;
  // ALT1 leads to record 10, already held through the base. The path's request is refused, its
  // block stays idle and the lock count remains at the base's one.
  EXPECT_EQ(b_.run(c), 16u);
  EXPECT_EQ(b_.resp2(), 28u);
  EXPECT_EQ(pub->state, kIdle);
  EXPECT_EQ(b_.entry.lock_count, 1);
}


// A handler that fails the third delete: the generic delete stops there with IOERR and
// counts the two deletes that were made.
class FaultyHandler : public KeySequenced {
 protected:
  // ZJMODP has to be set before the base SetUp, whose open already calls the record file handler.
  void SetUp() override {
    ::setenv("ZJMODP", QRV_FC_FAULT_DIR, 1);
    KeySequenced::SetUp();
  }
};

TEST_F(FaultyHandler, GenericDeleteStopsAtAFailingDelete) {
  load(5);
  ::setenv("FC_FAIL_DELETE", "3", 1);
  // With key length 0 all five records qualify. The handler counts deletes in a static that is not
  // reset, so 10 and 20 go and 30 fails provided no earlier delete in this process was counted.
  std::string rid;
  uint8_t count[2] = {};
  Bench::Cmd c;
  c.fn = kDelete;
  c.block = ub_;
  c.rid = rid.data();
  c.options = {kOptGeneric};
  c.key_mode = 2;
  c.key_length_value = 0;
  c.count = count;
  EXPECT_EQ(b_.run(c), 17u);
  EXPECT_EQ(b_.resp2(), 120u);
  EXPECT_EQ(vosk_be16(count), 2);
  ::unsetenv("FC_FAIL_DELETE");
  read(key(10), 0);
  EXPECT_EQ(b_.resp(), 13u);  // gone
  EXPECT_EQ(read(key(30), 0), record(30, "ALT0"));  // the failed one is still there
}

}  // namespace
}  // namespace qrv::fc
