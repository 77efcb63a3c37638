// File commands of tasks in several task processes of one region: each process is a fork of
// the test's harness process that connects as a task process of its own and runs its tasks
// through the harness. The files are non-recoverable, so no syncpoint is needed; what the
// processes did is read back by a task of the test's process with a fresh open.
#include <set>

#include "tests/filectl/fc_fixture.h"

namespace qrv::fc {
namespace {

class Processes : public FileCommands {
 protected:
  // Read for update of a 16-byte fixed record.
  static Result update(vosk::Program& p, const char* file, std::string rid, std::string* out) {
    std::string n = name8(file);
    out->assign(16, '\0');
    uint8_t len[2] = {0, 16};
    return cmd(p, kRead, {{1, n.data()}, {2, out->data()}, {3, len}, {4, rid.data()}}, 0, 0, 0x04);
  }
  static Result rewrite(vosk::Program& p, const char* file, std::string rec) {
    std::string n = name8(file);
    uint8_t len[2];
    vosk_set_be16(len, static_cast<uint16_t>(rec.size()));
    return cmd(p, kRewrite, {{1, n.data()}, {2, rec.data()}, {3, len}});
  }
  // The record of `rid` read by a task of this process, after its files were closed.
  std::string read_back(const char* file, const std::string& rid) {
    close_files();
    std::string out;
    Result r;
    task([&](vosk::Program& p) {
      std::string n = name8(file), id = rid;
      out.assign(16, '\0');
      uint8_t len[2] = {0, 16};
      r = cmd(p, kRead, {{1, n.data()}, {2, out.data()}, {3, len}, {4, id.data()}});
    });
    return r.resp == 0 ? out : "resp " + std::to_string(r.resp);
  }
};

TEST_F(Processes, TwoProcessesCountToFourHundred) {
  Result w;
  task([&](vosk::Program& p) { w = write(p, "COUNTER", "COUNTER000000000"); });
  ASSERT_EQ(w.resp, 0u);
  close_files();
  auto count = [](vosk::Program& p) {
    for (int i = 0; i < 200; ++i) {
      std::string rec;
      if (update(p, "COUNTER", "COUNTER0", &rec).resp != 0) return 10;
      char next[24];
      std::snprintf(next, sizeof next, "%08ld", std::stol(rec.substr(8)) + 1);
      if (rewrite(p, "COUNTER", rec.substr(0, 8) + next).resp != 0) return 11;
    }
    return 0;
  };
  pid_t a = task_process(count), b = task_process(count);
  EXPECT_EQ(wait_child(a, 120000), 0);
  EXPECT_EQ(wait_child(b, 120000), 0);
  EXPECT_EQ(read_back("COUNTER", "COUNTER0"), "COUNTER000000400");
}

// Each process holds a record of its own file for update, tells the other, waits for the
// other's word, then asks for the other's record: one of them is refused with IOERR (the
// handler's deadlock verdict), unlocks and ends; the other then gets the record.
TEST_F(Processes, CrosswiseLocksGiveOneProcessIoerr) {
  Result w1, w2;
  task([&](vosk::Program& p) {
    w1 = write(p, "COUNTER", "RECORD0100000000");
    w2 = write(p, "COUNTR2", "RECORD0200000000");
  });
  ASSERT_EQ(w1.resp, 0u);
  ASSERT_EQ(w2.resp, 0u);
  close_files();
  int to_a[2], to_b[2];
  ASSERT_EQ(::pipe(to_a), 0);
  ASSERT_EQ(::pipe(to_b), 0);
  // Exit 0: both records held, then rewritten; 17: the second read answered IOERR.
  auto worker = [](const char* mine, const char* rid_mine, const char* theirs,
                   const char* rid_theirs, int tell, int hear) {
    return [=](vosk::Program& p) {
      std::string rec, other;
      if (update(p, mine, rid_mine, &rec).resp != 0) return 10;
      char x = 1;
      if (::write(tell, &x, 1) != 1 || ::read(hear, &x, 1) != 1) return 11;
      const Result r = update(p, theirs, rid_theirs, &other);
      if (r.resp != 0) {
        std::string n = name8(mine);
        cmd(p, kUnlock, {{1, n.data()}});
        return r.resp == 17 && r.resp2 == 120 && r.rcode[0] == 0x80 ? 17 : 12;
      }
      if (rewrite(p, theirs, other.substr(0, 8) + "CROSSED1").resp != 0) return 13;
      if (rewrite(p, mine, rec.substr(0, 8) + "CROSSED1").resp != 0) return 14;
      return 0;
    };
  };
  pid_t a = task_process(worker("COUNTER", "RECORD01", "COUNTR2", "RECORD02", to_b[1], to_a[0]));
  pid_t b = task_process(worker("COUNTR2", "RECORD02", "COUNTER", "RECORD01", to_a[1], to_b[0]));
  const int ra = wait_child(a, 60000), rb = wait_child(b, 60000);
  EXPECT_TRUE((ra == 0 && rb == 17) || (ra == 17 && rb == 0)) << ra << " " << rb;
  for (int fd : {to_a[0], to_a[1], to_b[0], to_b[1]}) ::close(fd);
  EXPECT_EQ(read_back("COUNTER", "RECORD01"), "RECORD01CROSSED1");
  EXPECT_EQ(read_back("COUNTR2", "RECORD02"), "RECORD02CROSSED1");
}

// Three processes append 100 records each to an empty and to a non-empty entry-sequenced
// file: every record is there, at distinct addresses, each at the previous one's address
// plus its length and the 4-byte address.
TEST_F(Processes, ThreeProcessesAppendWithoutGaps) {
  Result first;
  task([&](vosk::Program& p) {
    std::string n = name8("ESFULL"), data(30, 'f');
    uint8_t rba[4] = {}, len[2] = {0, 30};
    first = cmd(p, kWrite, {{1, n.data()}, {2, data.data()}, {3, len}, {4, rba}}, 0, 0x80);
  });
  ASSERT_EQ(first.resp, 0u);
  close_files();
  std::vector<pid_t> appenders;
  for (int who = 0; who < 3; ++who) {
    appenders.push_back(task_process([who](vosk::Program& p) {
      for (int i = 0; i < 100; ++i) {
        for (const char* file : {"ESFILE", "ESFULL"}) {
          std::string n = name8(file);
          std::string data(10 + (i + who) % 17, static_cast<char>('a' + who));
          uint8_t rba[4] = {}, len[2];
          vosk_set_be16(len, static_cast<uint16_t>(data.size()));
          const Result r =
              cmd(p, kWrite, {{1, n.data()}, {2, data.data()}, {3, len}, {4, rba}}, 0, 0x80);
          if (r.resp != 0) return 10 + static_cast<int>(r.resp);
        }
      }
      return 0;
    }));
  }
  for (pid_t p : appenders) EXPECT_EQ(wait_child(p, 120000), 0);
  close_files();
  for (const char* file : {"ESFILE", "ESFULL"}) {
    SCOPED_TRACE(file);
    std::vector<std::pair<uint32_t, uint16_t>> seen;  // address, data length
    Result start, last;
    task([&](vosk::Program& p) {
      std::string n = name8(file);
      uint8_t rba[4] = {}, bid[2] = {0, 1};
      start = cmd(p, kStartBrowse, {{1, n.data()}, {3, bid}, {4, rba}}, 0, 0x80 | 0x20);
      for (int i = 0; i < 400; ++i) {
        std::string area(200, '\0');
        uint8_t len[2] = {0, 200};
        last = cmd(p, kReadNext, {{1, n.data()}, {2, area.data()}, {3, len}, {4, rba}, {6, bid}},
                   0, 0x80);
        if (last.resp != 0) break;
        seen.emplace_back(vosk_be32(rba), vosk_be16(len));
      }
    });
    EXPECT_EQ(start.resp, 0u);
    EXPECT_EQ(last.resp, 20u);  // ENDFILE
    EXPECT_EQ(seen.size(), std::string(file) == "ESFULL" ? 301u : 300u);
    std::set<uint32_t> addresses;
    uint32_t expected = 1;
    for (const auto& [address, length] : seen) {
      EXPECT_EQ(address, expected);
      addresses.insert(address);
      expected = address + length + 4;
    }
    EXPECT_EQ(addresses.size(), seen.size());
  }
}

}  // namespace
}  // namespace qrv::fc
