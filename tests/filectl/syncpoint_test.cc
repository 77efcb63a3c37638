// File commands around a syncpoint, and plain definitions over a data file's second key.
// The syncpoint is the command a task issues through the basic command module (qrveexin),
// which routes it to KJXSYNCP of the real qrvesync, registered in the vector as a task
// process's initialiser registers it; the data file is recoverable, so the handler commits
// the task's unit of work and releases its locks. Another task process then reads the
// record for update while the first task is still running.
#include <poll.h>

#include "tests/filectl/fc_fixture.h"

namespace qrv::fc {
namespace {

// The second-key file: a prime key of 8 bytes at offset 0 and a unique alternate key of 6
// bytes at offset 8 whose order is the reverse of the prime key's.
std::string alt_record(int n) {
  char r[32];
  std::snprintf(r, sizeof r, "PRIME%03dALT%03d", n, 9 - n);
  std::string s = r;
  while (s.size() < 40) s += static_cast<char>('a' + s.size() % 26);
  return s;
}

class Syncpoints : public FileCommands {
 protected:
  std::vector<testing::FileRecordSpec> more_definitions() const override {
    const std::string alt = area_.path() + "/ALTDATA";
    return {
        {"RECFILE", "", "", file_fields(0, 100, 24, 1, 16, 1)},
        {"ALTPRIME", alt, "", file_fields(0, 100, 20, 1, 8, 1)},   // the prime key
        {"ALTKEY", alt, "", file_fields(0, 100, 20, 9, 6, 1)},     // the second key
        {"MISFIX", alt, "", file_fields(0, 100, 20, 1, 8, 0)},     // fixed over variable
        {"MISMAX", alt, "", file_fields(0, 90, 20, 1, 8, 1)},      // another maximum
        {"MISKEY", alt, "", file_fields(0, 100, 20, 2, 8, 1)},     // no key there
    };
  }
  void SetUp() override {
    FileCommands::SetUp();
    if (HasFatalFailure()) return;
    use_recoverable_file();
    if (HasFatalFailure()) return;
    ASSERT_EQ(testing::create_file(area_.path() + "/ALTDATA", rfh::kIndexed, 20, 100, {0, 8},
                                   {{8, 6, false}}),
              "");
  }
  ProcessFileEntry* entry(const char* name) {
    return static_cast<ProcessFileEntry*>(find(name).extension);
  }
};

// Waits up to `ms` for one byte on `fd`; the byte or -1.
int read_byte(int fd, int ms) {
  pollfd f{fd, POLLIN, 0};
  if (::poll(&f, 1, ms) != 1) return -1;
  unsigned char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : -1;
}

TEST_F(Syncpoints, SyncpointEndsBrowsesAndReleasesLocks) {
  Result w1, w2;
  task([&](vosk::Program& p) {
    w1 = write(p, "RECFILE", record(1));
    w2 = write(p, "RECFILE", record(2));
    syncpoint(p);
  });
  ASSERT_EQ(w1.resp, 0u);
  ASSERT_EQ(w2.resp, 0u);
  close_files();
  int go[2], answer[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(answer), 0);
  // The other process: on the word, reads record 1 for update, rewrites it and commits;
  // sends 0 when all of it worked, else the failing step.
  pid_t other = task_process([&](vosk::Program& p) {
    char x = 0;
    if (::read(go[0], &x, 1) != 1) return 10;
    std::string n = name8("RECFILE"), rid = key(1), area(100, '\0');
    uint8_t len[2] = {0, 100};
    const Result r =
        cmd(p, kRead, {{1, n.data()}, {2, area.data()}, {3, len}, {4, rid.data()}}, 0, 0, 0x04);
    unsigned char code = r.resp == 0 ? 0 : 11;
    if (code == 0) {
      std::string rec = area.substr(0, vosk_be16(len));
      rec.replace(24, 5, "OTHER");
      vosk_set_be16(len, static_cast<uint16_t>(rec.size()));
      if (cmd(p, kRewrite, {{1, n.data()}, {2, rec.data()}, {3, len}}).resp != 0) code = 12;
      else if (syncpoint(p).resp != 0) code = 13;
    }
    if (::write(answer[1], &code, 1) != 1) return 14;
    return static_cast<int>(code);
  });
  Result start, next1, update, sync, next_after, end_after;
  uint8_t locks_held = 0, locks_after = 0;
  std::string first, held;
  int heard = -2;
  task([&](vosk::Program& p) {
    std::string n = name8("RECFILE"), rid = key(1);
    uint8_t bid[2] = {0, 1}, len[2];
    start = cmd(p, kStartBrowse, {{1, n.data()}, {3, bid}, {4, rid.data()}});
    first.assign(100, '\0');
    vosk_set_be16(len, 100);
    next1 = cmd(p, kReadNext, {{1, n.data()}, {2, first.data()}, {3, len}, {4, rid.data()}, {6, bid}});
    first.resize(vosk_be16(len));
    std::string upd = key(1);
    held.assign(100, '\0');
    vosk_set_be16(len, 100);
    update = cmd(p, kRead, {{1, n.data()}, {2, held.data()}, {3, len}, {4, upd.data()}}, 0, 0, 0x04);
    held.resize(vosk_be16(len));
    locks_held = entry("RECFILE")->lock_count;
    sync = syncpoint(p);
    locks_after = entry("RECFILE")->lock_count;
    std::string after(100, '\0');
    vosk_set_be16(len, 100);
    next_after = cmd(p, kReadNext, {{1, n.data()}, {2, after.data()}, {3, len}, {4, rid.data()}, {6, bid}});
    end_after = cmd(p, kEndBrowse, {{1, n.data()}, {3, bid}});
    // This task still runs: the other process must get the record for update now.
    char x = 1;
    if (::write(go[1], &x, 1) == 1) heard = read_byte(answer[0], 60000);
  });
  EXPECT_EQ(wait_child(other, 60000), 0);
  for (int fd : {go[0], go[1], answer[0], answer[1]}) ::close(fd);
  EXPECT_EQ(start.resp, 0u);
  EXPECT_EQ(next1.resp, 0u);
  EXPECT_EQ(first, record(1));
  EXPECT_EQ(update.resp, 0u);
  EXPECT_EQ(held, record(1));
  EXPECT_EQ(locks_held, 1);
  EXPECT_EQ(sync.resp, 0u);
  EXPECT_EQ(locks_after, 0);
  // The browse ended at the syncpoint: read next and end browse find no browse.
  EXPECT_EQ(next_after.resp, 16u);
  EXPECT_EQ(next_after.resp2, 34u);
  EXPECT_EQ(next_after.rcode[0], 0x08);
  EXPECT_EQ(end_after.resp, 16u);
  EXPECT_EQ(end_after.resp2, 35u);
  EXPECT_EQ(heard, 0);
  // The other process's rewrite is in the file.
  close_files();
  std::string back;
  Result r;
  task([&](vosk::Program& p) { r = read(p, "RECFILE", key(1), &back); });
  EXPECT_EQ(r.resp, 0u);
  std::string expected = record(1);
  expected.replace(24, 5, "OTHER");
  EXPECT_EQ(back, expected);
}

// A plain definition whose key is the data file's second key opens with key number 1 and
// reads and browses by that key through the file commands.
TEST_F(Syncpoints, PlainDefinitionOverTheSecondKeyReadsByIt) {
  Result writes[3];
  task([&](vosk::Program& p) {
    for (int i = 0; i < 3; ++i) {
      std::string n = name8("ALTPRIME"), rec = alt_record(i + 1), rid = rec.substr(0, 8);
      uint8_t len[2];
      vosk_set_be16(len, static_cast<uint16_t>(rec.size()));
      writes[i] = cmd(p, kWrite, {{1, n.data()}, {2, rec.data()}, {3, len}, {4, rid.data()}});
    }
  });
  for (const Result& w : writes) ASSERT_EQ(w.resp, 0u);
  close_files();
  Result by_key, start, n1, n2, n3, n4;
  std::string got, b1, b2, b3;
  task([&](vosk::Program& p) {
    std::string n = name8("ALTKEY"), rid = "ALT007";  // record 2
    got.assign(100, '\0');
    uint8_t len[2] = {0, 100};
    by_key = cmd(p, kRead, {{1, n.data()}, {2, got.data()}, {3, len}, {4, rid.data()}});
    got.resize(vosk_be16(len));
    std::string low(6, '\0');
    uint8_t bid[2] = {0, 1};
    start = cmd(p, kStartBrowse, {{1, n.data()}, {3, bid}, {4, low.data()}}, 0, 0x20);  // GTEQ
    auto next = [&](std::string* out) {
      out->assign(100, '\0');
      vosk_set_be16(len, 100);
      const Result r =
          cmd(p, kReadNext, {{1, n.data()}, {2, out->data()}, {3, len}, {4, low.data()}, {6, bid}});
      out->resize(vosk_be16(len));
      return r;
    };
    std::string b4;
    n1 = next(&b1);
    n2 = next(&b2);
    n3 = next(&b3);
    n4 = next(&b4);
  });
  EXPECT_EQ(by_key.resp, 0u);
  EXPECT_EQ(got, alt_record(2));
  EXPECT_EQ(definition("ALTKEY")->key_number, 1);
  EXPECT_EQ(start.resp, 0u);
  EXPECT_EQ(n1.resp, 0u);
  EXPECT_EQ(n2.resp, 0u);
  EXPECT_EQ(n3.resp, 0u);
  EXPECT_EQ(n4.resp, 20u);  // ENDFILE
  // The second key's order: ALT006, ALT007, ALT008.
  EXPECT_EQ(b1, alt_record(3));
  EXPECT_EQ(b2, alt_record(2));
  EXPECT_EQ(b3, alt_record(1));
}

// Attributes or keys that do not match the data file: the first command answers ILLOGIC
// with "39", the definition stays closed and unenabled, and every later command in this
// and in another process answers NOTOPEN.
TEST_F(Syncpoints, MismatchedOpensGive39ThenNotopen) {
  const char* files[] = {"MISFIX", "MISMAX", "MISKEY"};
  Result first[3], again[3];
  task([&](vosk::Program& p) {
    for (int i = 0; i < 3; ++i) {
      std::string out;
      first[i] = read(p, files[i], "PRIME001", &out);
      again[i] = read(p, files[i], "PRIME001", &out);
    }
  });
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(files[i]);
    EXPECT_EQ(first[i].resp, 21u);
    EXPECT_EQ(first[i].resp2, 110u);
    EXPECT_EQ(first[i].rcode[0], 0x02);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(first[i].rcode + 1), 2), "39");
    EXPECT_EQ(again[i].resp, 19u);
    EXPECT_EQ(again[i].resp2, 60u);
    EXPECT_EQ(again[i].rcode[0], 0x0C);
    EXPECT_EQ(definition(files[i])->enable_state, kFileUnenabled);
    EXPECT_EQ(definition(files[i])->open_state, kFileClosed);
  }
  pid_t other = task_process([&](vosk::Program& p) {
    for (const char* f : files) {
      std::string got;
      const Result r = read(p, f, "PRIME001", &got);
      if (r.resp != 19 || r.resp2 != 60 || r.rcode[0] != 0x0C) return 10;
    }
    return 0;
  });
  EXPECT_EQ(wait_child(other, 20000), 0);
}

}  // namespace
}  // namespace qrv::fc
