// QRVERDIO on a real qrvdrdat, called by name as its callers do.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "outside/rdinstall/rdtable.h"
#include "platform/bytes/bytes.h"
#include "platform/loader/loader.h"
#include "platform/rfh/rfh.h"
#include "global/calls/rd_records.h"
#include "resource/rdfile/test_dir.h"

namespace qrv::rd {
namespace {

using install::TableRecord;

// Tests the resource-definition module through its named entries, on files in two temporary
// directories that ZJRDTP lists as A and B. Most tests write the same sample file, open it and
// step through it with one Caller, whose area carries the key in and the record out. The order of
// calls matters, because the open file, browse position, saved position and record lock live in
// the loaded module and not in the Caller. Locking and process-end behaviour need a second
// process, so those tests fork and report results through exit codes.
struct Caller {
  uint8_t area[kRdArea] = {};
  DefCb cb = {};
  // The entry itself returns 0 even when a function fails, so the outcome is read from the control
  // block.
  uint8_t call(uint8_t fn, uint16_t level = kRdLevel) {
    cb.function = fn;
    store_be16(cb.level, level);
    int32_t rc = -1;
    LoadStatus st = call_by_name("qrverdio.dll", &rc, area, &cb);
    EXPECT_TRUE(st.ok()) << st.text;
    EXPECT_EQ(rc, 0);
    return cb.result;
  }
  // Replaces only the key bytes; the rest of the area keeps the last record's data, which a
  // following write then presents as its own.
  uint8_t call(uint8_t fn, const RdKey& key) {
    std::memcpy(area, key.bytes, kRdKeyLen);
    return call(fn);
  }
  std::string name() const { return text_of(as<RdHeader>(area).name); }
  uint8_t type() const { return area[8]; }
};

class Rdio : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_ + "/A");
    std::filesystem::create_directory(dir_ + "/B");
    // The list is searched in order, so A is the first directory and B the second; creation and
    // deletion use A alone.
    setenv("ZJRDTP", (dir_ + "/A;" + dir_ + "/B").c_str(), 1);
    setenv("ZJDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // Drops the module's copy of the open file and positions, so the next test loads it anew with
    // its own environment.
    loader().cancel("qrverdio.dll");
  }

  // The sample file: a user, a table, two groups; one unreadable record (level 4), file
  // records of versions 0 and 2.
  void write_sample() {
    auto set_program = [](uint8_t* r) { set_text(as<TransactionRec>(r).program, "PROG1"); };
    // The two trailing members set the record's version and level: F1 gets version 0, F2 version 2
    // and HIGH level 4. The tests treat 0 as older and 2 as newer, so the module's own version for
    // files lies between them. Names and order are relied on by the browse tests.
    std::vector<TableRecord> t = {
        {install::user_key("ALICE"), {}, {}, {}},
        {install::sit_key("TEST"), {}, {}, {}},
        {install::group_key("G1"), {}, {}, {}},
        {install::record_key("G1", kTransaction, "ABCD"), set_program, {}, {}},
        {install::record_key("G1", kTransaction, "HIGH"), set_program, {}, uint16_t{4}},
        {install::record_key("G1", kFile, "F1"), {}, uint16_t{0}, {}},
        {install::record_key("G1", kFile, "F2"), {}, uint16_t{2}, {}},
        {install::group_key("G2"), {}, {}, {}},
        {install::record_key("G2", kTransaction, "XYZ"), set_program, {}, {}},
    };
    ASSERT_EQ(install::write_definition_file(t), "");
  }

  // Runs `body` in a forked child and returns its exit code.
  template <typename F>
  int in_child(F body) {
    pid_t pid = fork();
    // _exit skips static destructors and the test framework's cleanup in the child. The child
    // inherits the parent's loaded module with any file it has open, so the child's own open first
    // closes that inherited copy; the parent's lock has to survive this.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // Exit codes carry the module's result; 255 marks a child that did not end normally, and
    // callers use 100 for a failed open.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  }

  TestDir tmp_{"qrverdio_test"};
  std::string dir_ = tmp_.path();
};

TEST_F(Rdio, CreateInTheFirstDirectoryAndFindAgain) {
  Caller c;
  ASSERT_EQ(c.call(kCreateFile), kDone);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/A/qrvdrdat"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/B/qrvdrdat"));
  uint8_t spec[256];
  int32_t rc = 0;
  ASSERT_TRUE(call_by_name("KJ_RETURN_RD_FILE_SPEC", &rc, spec).ok());
  std::string want = dir_ + "/A/qrvdrdat";
  // The area is 256 bytes padded with blanks and has no terminating zero, so the comparison takes
  // an explicit length.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(spec), want.size()), want);
  EXPECT_EQ(spec[want.size()], ' ');
  EXPECT_EQ(spec[255], ' ');
  // The hyphenated name reaches the entry whose exported symbol is spelled with an underscore
  // before CREATE.
  ASSERT_TRUE(call_by_name("KJ_QUERY_RD_FILE_SPEC-CREATE", &rc, spec).ok());
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(spec), want.size()), want);
  EXPECT_EQ(c.call(kClose), kDone);
  EXPECT_EQ(c.call(kOpenUpdate), kDone);
  EXPECT_EQ(c.call(kClose), kDone);
  EXPECT_EQ(c.call(kOpenRead), kDone);
  EXPECT_EQ(c.call(kClose), kDone);
  EXPECT_EQ(c.call(kCreateFile), kFileExists);
  // Checks each file that creation left in the directory, not just the data file itself.
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/A")) {
    struct stat st;
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u) << e.path();
  }
  // A file found only in the second directory is opened from there.
  std::filesystem::rename(dir_ + "/A/qrvdrdat", dir_ + "/B/qrvdrdat");
  EXPECT_EQ(c.call(kOpenRead), kDone);
  EXPECT_EQ(c.call(kClose), kDone);
  EXPECT_EQ(c.call(kDeleteFile), kNoFile);  // delete looks in the first directory only
  // Succeeds although B holds a file of the same name, because creation checks only the first
  // directory.
  ASSERT_EQ(c.call(kCreateFile), kDone);
  EXPECT_EQ(c.call(kDeleteFile), kDone);  // closes the new file first
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/A/qrvdrdat"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/B/qrvdrdat"));
}

TEST_F(Rdio, SpecificationsFromTheEnvironment) {
  uint8_t spec[256];
  int32_t rc = 0;
  ASSERT_TRUE(loader().load("qrverdio.dll").ok());  // the entries are found in the loaded module
  Caller c;
  // A directory name of 256 characters already fills the 256-byte specification and leaves no room
  // for the file name.
  std::string long_value(256, 'x');
  setenv("ZJRDTP", long_value.c_str(), 1);
  ASSERT_TRUE(call_by_name("KJ_QUERY_RD_FILE_SPEC-CREATE", &rc, spec).ok());
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(c.call(kCreateFile), kFailed);
  EXPECT_EQ(c.call(kOpenRead), kFailed);  // cannot be formed: no file is looked for
  // A ";" among the first two characters does not cut the list: the value is joined whole,
  // and creation takes the first element of the resulting list.
  auto query = [&] {
    EXPECT_TRUE(call_by_name("KJ_QUERY_RD_FILE_SPEC-CREATE", &rc, spec).ok());
    std::string got(reinterpret_cast<char*>(spec), 256);
    // Trims the blank padding. For an all-blank area find_last_not_of gives npos, npos + 1 wraps
    // to 0 and the result is an empty string.
    return got.erase(got.find_last_not_of(' ') + 1);
  };
  // The second member is the name that a cut at the semicolon would have produced, so the check is
  // that the query does not return it.
  struct Case { const char* head; const char* cut; } cases[] = {{"x;", "x/qrvdrdat"}, {";x", "qrvdrdat"}};
  for (const auto& k : cases) {
    setenv("ZJRDTP", (k.head + dir_ + "/A").c_str(), 1);
    EXPECT_NE(query(), k.cut) << k.head;
  }
  setenv("ZJRDTP", ("ab;" + dir_ + "/A").c_str(), 1);  // from the third character on: cut
  EXPECT_EQ(query(), "ab/qrvdrdat");
  setenv("ZJRDTP", (dir_ + "/A").c_str(), 1);
  // Now the name can be formed but no file exists there, which gives kNoFile and not the kFailed
  // of the overlong value.
  EXPECT_EQ(c.call(kOpenRead), kNoFile);
  EXPECT_EQ(c.call(kDeleteFile), kNoFile);
}

TEST_F(Rdio, BrowsesSkipUnreadableAndUserRecords) {
  write_sample();
  Caller c;
  ASSERT_EQ(c.call(kOpenRead), kDone);
  // One continuous browse: each step starts from the position the step before it left, so steps
  // cannot be reordered or removed singly. Starting at 8 blanks passes over ALICE, whose key is
  // lower, and lands on TEST. F1 and F2 are still returned, with flag 1 because their versions
  // differ from the module's.
  struct Step { uint8_t fn; const char* name; uint8_t type; uint8_t result; uint8_t flag; } steps[] = {
      {kFirstGroup, "TEST", kSit, 0, 0},
      {kReadNext, "", kGroup, 0, 0},
      {kReadNext, "ABCD", kTransaction, 0, 0},
      {kReadNext, "F1", kFile, 0, 1},  // HIGH (level 4) is skipped
      {kReadPrev, "ABCD", kTransaction, 0, 0},  // backwards too
      {kReadNext, "F1", kFile, 0, 1},
      {kReadNext, "F2", kFile, 0, 1},
      {kReadNext, "", kGroup, 0, 0},
      {kReadNext, "XYZ", kTransaction, 0, 0},
      {kReadPrev, "", kGroup, 0, 0},
      {kReadNext, "XYZ", kTransaction, 0, 0},
      {kReadNext, "", 0, kNotFound, 0},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(c.call(s.fn), s.result) << s.name;
    EXPECT_EQ(c.cb.version_flag, s.flag) << s.name;
    if (s.result == kDone) {
      EXPECT_EQ(c.name(), s.name);
      EXPECT_EQ(c.type(), s.type);
    }
  }
  // Users are reached only by keys below blanks.
  RdKey low;
  // An all-zero key sorts below the blanks where kFirstGroup begins, so the browse starts at the
  // user record.
  std::memset(low.bytes, 0, sizeof low.bytes);
  EXPECT_EQ(c.call(kStartRead, low), kDone);
  EXPECT_EQ(c.name(), "ALICE");
  // A direct read applies the same level rule as the browse: HIGH is in the file but is reported
  // as not found.
  EXPECT_EQ(c.call(kReadKey, install::record_key("G1", kTransaction, "HIGH")), kNotFound);
  EXPECT_EQ(c.call(kReadKey, install::record_key("G1", kTransaction, "ABCD")), kDone);
  EXPECT_EQ(c.call(kReadKey, install::record_key("G1", kTransaction, "NONE")), kNotFound);
  // A write on a file opened for reading fails.
  EXPECT_EQ(c.call(kWrite, install::record_key("G1", kTransaction, "NEW1")), kFailed);
  EXPECT_EQ(c.call(kClose), kDone);
}

TEST_F(Rdio, GroupSteps) {
  write_sample();
  Caller c;
  ASSERT_EQ(c.call(kOpenRead), kDone);
  // The two directions land differently. After G1, the key is filled with X'FF' and the next
  // record up is G2's group record; before G2, it is filled with zeros and the next record down is
  // F2, the last of G1 and not its group record.
  struct Step { uint8_t fn; const char* group; uint8_t result; const char* want_group; uint8_t want_type; const char* want_name; } steps[] = {
      {kNextGroup, "G1", kDone, "G2", kGroup, ""},
      {kNextGroup, "G2", kNotFound, "", 0, ""},
      {kPrevGroup, "G2", kDone, "G1", kFile, "F2"},
      {kPrevGroup, "G1", kNotFound, "", 0, ""},  // before G1 only the table under blanks
  };
  for (const auto& s : steps) {
    // Only the group part of the key counts, since the module overwrites the rest; G2 has no ABCD
    // and the step still works.
    EXPECT_EQ(c.call(s.fn, install::record_key(s.group, kTransaction, "ABCD")), s.result) << int(s.fn) << s.group;
    if (s.result == kDone) {
      EXPECT_EQ(text_of(as<RdHeader>(c.area).group), s.want_group);
      EXPECT_EQ(c.type(), s.want_type);
      EXPECT_EQ(c.name(), s.want_name);
    }
  }
  EXPECT_EQ(c.call(kClose), kDone);
}

TEST_F(Rdio, LockedReadsByVersion) {
  write_sample();
  Caller c;
  ASSERT_EQ(c.call(kOpenUpdate), kDone);
  // Another process's read with lock: 23 for update, 24 for deletion (no version rule).
  auto other = [&](uint8_t fn, uint8_t type, const char* name) {
    return in_child([&] {
      // A separate Caller with its own open, so the result shows whether the parent's lock is seen
      // from another process. Closing before the return gives up whatever this child locked.
      Caller b;
      if (b.call(kOpenUpdate) != kDone) return 100;
      int r = b.call(fn, install::record_key("G1", type, name));
      b.call(kClose);
      return r;
    });
  };
  EXPECT_EQ(c.call(kReadLockUpdate, install::record_key("G1", kTransaction, "ABCD")), kDone);
  EXPECT_EQ(c.cb.version_flag, 0);
  EXPECT_EQ(other(kReadLockUpdate, kTransaction, "ABCD"), kLocked);
  EXPECT_EQ(c.call(kRelease), kDone);
  EXPECT_EQ(other(kReadLockUpdate, kTransaction, "ABCD"), kDone);
  // Version 0 (older): read, flag 2, locked.
  EXPECT_EQ(c.call(kReadLockUpdate, install::record_key("G1", kFile, "F1")), kDone);
  EXPECT_EQ(c.cb.version_flag, 2);
  // The deletion read has no version rule, so its result here depends on the lock alone; a read
  // for update would also be judged by F1's version.
  EXPECT_EQ(other(kReadLockDelete, kFile, "F1"), kLocked);
  EXPECT_EQ(c.call(kRelease), kDone);
  // Version 2 (newer): refused, flag 3, not locked.
  EXPECT_EQ(c.call(kReadLockUpdate, install::record_key("G1", kFile, "F2")), kFailed);
  EXPECT_EQ(c.cb.version_flag, 3);
  // Success in another process proves that the refused read left no lock behind.
  EXPECT_EQ(other(kReadLockDelete, kFile, "F2"), kDone);
  // A level-4 record cannot be read for update: not found, nothing locked.
  EXPECT_EQ(c.call(kReadLockUpdate, install::record_key("G1", kTransaction, "HIGH")), kNotFound);
  // A level 4 record can be locked for deletion even though it cannot be read for update.
  EXPECT_EQ(other(kReadLockDelete, kTransaction, "HIGH"), kDone);
  EXPECT_EQ(c.call(kClose), kDone);
}

TEST_F(Rdio, CancelWithoutCloseLeavesNoLockAndNoOpenFile) {
  write_sample();
  // Two pipes fix the order: the child locks a record, cancels the module and signals; a second
  // child then tries the same record; only after that may the first go on. The first child must
  // stay alive meanwhile, or the end of its process could be what released the lock.
  int to_parent[2], to_child[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  pid_t a = fork();
  if (a == 0) {
    Caller c;
    char go = 0;
    int r = c.call(kOpenUpdate);
    // Results are combined with OR, so the child exits with 0 only if each call gave kDone.
    r |= c.call(kReadLockUpdate, install::record_key("G1", kTransaction, "ABCD"));
    loader().cancel("qrverdio.dll");  // no close
    if (write(to_parent[1], "x", 1) != 1 || read(to_child[0], &go, 1) != 1) _exit(101);
    r |= c.call(kOpenUpdate);  // the next user in this process
    r |= c.call(kClose);
    _exit(r);
  }
  char x = 0;
  ASSERT_EQ(read(to_parent[0], &x, 1), 1);
  int b = in_child([] {
    Caller c;
    if (c.call(kOpenUpdate) != kDone) return 100;
    int r = c.call(kReadLockUpdate, install::record_key("G1", kTransaction, "ABCD"));
    c.call(kClose);
    return r;
  });
  EXPECT_EQ(b, kDone);
  ASSERT_EQ(write(to_child[1], "x", 1), 1);
  int status = 0;
  waitpid(a, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Rdio, ProcessEndsCleanlyWithTheFileOpen) {
  write_sample();
  pid_t pid = fork();
  // Forked by hand and not through in_child, whose _exit would skip the static destructors this
  // test is about.
  if (pid == 0) {
    Caller c;
    if (c.call(kOpenUpdate) != kDone) _exit(100);
    if (c.call(kReadLockUpdate, install::record_key("G1", kTransaction, "ABCD")) != kDone) _exit(101);
    std::exit(0);  // normal end: static destructors run with the file still open
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  Caller c;
  // Opening and locking again from the parent shows that the ended process left neither the file
  // nor the record held.
  ASSERT_EQ(c.call(kOpenUpdate), kDone);
  EXPECT_EQ(c.call(kReadLockUpdate, install::record_key("G1", kTransaction, "ABCD")), kDone);
  EXPECT_EQ(c.call(kClose), kDone);
}

TEST_F(Rdio, WritesAndPositions) {
  write_sample();
  Caller c;
  ASSERT_EQ(c.call(kOpenUpdate), kDone);
  // 50: the group is a number, raised by one (all X'FF' wraps to zeros).
  RdKey k = install::record_key("", kTransaction, "N1");
  // The group is used as an 8-byte number with its lowest byte last, so this is group number 1.
  std::memset(k.bytes, 0, 8);
  k.bytes[7] = 1;
  std::memcpy(c.area, k.bytes, kRdKeyLen);
  set_text(as<TransactionRec>(c.area).program, "P");
  EXPECT_EQ(c.call(kWriteNextGroup), kDone);
  // The raised number is written back into the caller's area: 1 becomes 2.
  EXPECT_EQ(c.area[7], 2);
  std::memset(c.area, 0xff, 8);
  EXPECT_EQ(c.call(kWriteNextGroup), kDone);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c.area[i], 0);
  k.bytes[7] = 2;
  EXPECT_EQ(c.call(kReadKey, k), kDone);
  EXPECT_EQ(be16(as<RdHeader>(c.area).version), 0);
  // 40 of type 14 or an unknown type writes nothing.
  for (uint8_t type : {uint8_t{14}, uint8_t{15}}) {
    RdKey t = install::record_key("G1", type, "RO");
    EXPECT_EQ(c.call(kWrite, t), kFailed);
    EXPECT_EQ(c.call(kReadKey, t), kNotFound);
  }
  // Duplicate key.
  EXPECT_EQ(c.call(kReadKey, install::record_key("G1", kTransaction, "ABCD")), kDone);
  // The area still holds the record just read, so this write presents a key that exists.
  EXPECT_EQ(c.call(kWrite), kDuplicate);
  // 41 of a type without a length after a read of another key.
  EXPECT_EQ(c.call(kReadKey, install::record_key("G1", kTransaction, "ABCD")), kDone);
  // The type byte is part of the key, so this changes both the key and the type from which the
  // rewrite takes its length.
  c.area[8] = 14;
  EXPECT_EQ(c.call(kRewrite), kFailed);
  // Saved positions.
  EXPECT_EQ(c.call(kRestorePos), kFailed);
  EXPECT_EQ(c.call(kDropPos), kFailed);
  EXPECT_EQ(c.call(kStartRead, install::group_key("G1")), kDone);
  // There is one saved position: a second save fails while it is held, and restoring or dropping
  // it frees it. Here it is saved on G1's group record, the next read gives ABCD, and after the
  // restore the next read gives ABCD again.
  EXPECT_EQ(c.call(kSavePos), kDone);
  EXPECT_EQ(c.call(kSavePos), kFailed);
  EXPECT_EQ(c.call(kReadNext), kDone);
  EXPECT_EQ(c.name(), "ABCD");
  EXPECT_EQ(c.call(kRestorePos), kDone);
  EXPECT_EQ(c.call(kReadNext), kDone);
  EXPECT_EQ(c.name(), "ABCD");
  EXPECT_EQ(c.call(kRestorePos), kFailed);
  EXPECT_EQ(c.call(kSavePos), kDone);
  EXPECT_EQ(c.call(kDropPos), kDone);
  // 51 and 52 read the neighbouring group number and leave the position where it was.
  k.bytes[7] = 1;
  // Only the key is set; the data written is what earlier calls left in the area.
  std::memcpy(c.area, k.bytes, kRdKeyLen);
  EXPECT_EQ(c.call(kWrite), kDone);  // group ..01 and ..02 now both hold N1
  EXPECT_EQ(c.call(kStartRead, install::group_key("G1")), kDone);
  EXPECT_EQ(c.call(kReadNextGroup, k), kDone);
  EXPECT_EQ(c.area[7], 2);
  // The browse still stands on G1's group record, so ABCD comes next although a record of number
  // group 2 was read in between.
  EXPECT_EQ(c.call(kReadNext), kDone);
  EXPECT_EQ(c.name(), "ABCD");
  k.bytes[7] = 2;
  EXPECT_EQ(c.call(kReadPrevGroup, k), kDone);
  EXPECT_EQ(c.area[7], 1);
  EXPECT_EQ(c.call(kReadNext), kDone);
  // The position has moved on to ABCD only, and the next readable record after it is F1, since
  // HIGH is skipped.
  EXPECT_EQ(c.name(), "F1");
  k.bytes[7] = 5;
  EXPECT_EQ(c.call(kReadNextGroup, k), kNotFound);
  EXPECT_EQ(c.call(kDelete, install::record_key("G1", kTransaction, "ABCD")), kDone);
  EXPECT_EQ(c.call(kReadKey, install::record_key("G1", kTransaction, "ABCD")), kNotFound);
  EXPECT_EQ(c.call(kClose), kDone);
}

TEST_F(Rdio, ControlBlockRules) {
  write_sample();
  Caller c;
  // Marker values show which fields a call touches. A wrong level is refused before the status or
  // flag is changed, whereas an unknown function at the right level already resets the flag to 0.
  c.cb.status[0] = 'Z';
  c.cb.status[1] = 'Z';
  c.cb.version_flag = 7;
  EXPECT_EQ(c.call(kOpenRead, 2), kWrongLevel);
  EXPECT_EQ(c.cb.status[0], 'Z');
  EXPECT_EQ(c.cb.status[1], 'Z');
  EXPECT_EQ(c.cb.version_flag, 7);
  EXPECT_EQ(c.call(99), kUnknownFunction);
  EXPECT_EQ(c.cb.version_flag, 0);
  // An open on a copy that has a file open closes it first.
  EXPECT_EQ(c.call(kOpenRead), kDone);
  EXPECT_EQ(c.call(kOpenUpdate), kDone);
  EXPECT_EQ(c.call(kClose), kDone);
  // The first close left no file open, so a second one fails.
  EXPECT_EQ(c.call(kClose), kFailed);
}

TEST_F(Rdio, FilesThatAreNotOurs) {
  std::string path = dir_ + "/A/qrvdrdat";
  // Each case departs from the expected 77, 4096 and 17 in one value only: minimum length 78,
  // maximum length 4000, key length 16. So each attribute is shown to be checked by itself.
  struct Case { uint16_t min, max; uint32_t keylen; uint8_t flag; } cases[] = {
      {78, 4096, 17, 1}, {77, 4000, 17, 1}, {77, 4096, 16, 1}};
  for (const auto& k : cases) {
    std::filesystem::remove(path);
    rfh::Attributes a;
    a.name = path.c_str();
    a.organisation = rfh::kIndexed;
    a.min_length = k.min;
    a.max_length = k.max;
    a.prime.offset = 0;
    a.prime.length = k.keylen;
    a.recoverable = false;
    ASSERT_EQ(rfh::create(&a), 0) << a.message;
    Caller c;
    EXPECT_EQ(c.call(kOpenRead), kFailed) << k.min << "/" << k.max;
    EXPECT_EQ(c.cb.version_flag, k.flag);
    // Clears whatever else creation put in the directory, so the next case starts from an empty
    // one once the data file is removed too.
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/A"))
      if (e.path().filename() != "qrvdrdat") std::filesystem::remove(e.path());
  }
  // Not a record file of ours at all.
  std::filesystem::remove(path);
  std::ofstream(path) << "not a definition file\n";
  Caller c;
  EXPECT_EQ(c.call(kOpenUpdate), kFailed);
  // Flag 1 is kept for a readable file with the wrong attributes; a file that is no record file at
  // all leaves the flag 0 and is reported through the status.
  EXPECT_EQ(c.cb.version_flag, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(c.cb.status), 2), "39");
}

}  // namespace
}  // namespace qrv::rd
