// Queue commands of tasks in several task processes of one region: each process is a fork
// of the test's harness process that connects as a task process of its own.
#include <poll.h>
#include <signal.h>

#include <map>
#include <set>

#include "tests/queues/queue_fixture.h"

namespace qrv::queues {
namespace {

class QueueProcesses : public QueueTest {
 protected:
  // Reads every item of the queue; "" on a failure.
  std::vector<std::string> items(const char* logical, uint8_t type, const std::string& q) {
    std::vector<std::string> out;
    // A queue without a header gives an empty list, while an absent item gives "", which
    // expect_each_once rejects by its size.
    auto h = header(logical, type, q);
    if (!h) return out;
    for (uint16_t n = 1; n <= h->count; ++n) out.push_back(item_at(logical, type, q, n).value_or(""));
    return out;
  }
  // One byte from `fd` within `ms`: the byte, -1 for none, -2 at the end of the pipe.
  static int read_byte(int fd, int ms) {
    pollfd f{fd, POLLIN, 0};
    // poll also reports a closed pipe as ready, and the read then returns 0 bytes, which becomes
    // -2. With ms at 0 this asks without waiting. A byte comes back as 0 to 255, so it cannot be
    // mistaken for either negative answer.
    if (::poll(&f, 1, ms) != 1) return -1;
    unsigned char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    return n == 1 ? c : n == 0 ? -2 : -1;
  }
  // Each process's items are in its own order and every one is there once.
  static void expect_each_once(const std::vector<std::string>& got, int processes, int each) {
    std::map<int, int> next;
    std::set<std::string> seen;
    for (const std::string& s : got) {
      ASSERT_EQ(s.size(), 8u) << s;
      // Undoes tag(): "P2000017" is process 2, number 17.
      const int who = s[1] - '0', n = std::stoi(s.substr(2));
      EXPECT_EQ(n, next[who]) << s;
      // Going on from the number found, not the one expected, makes one gap give one failure
      // instead of failing the rest of that process's items.
      next[who] = n + 1;
      EXPECT_TRUE(seen.insert(s).second) << s;
    }
    // The order check cannot see items lost at the end of a process's run; the total does.
    EXPECT_EQ(static_cast<int>(seen.size()), processes * each);
  }
  static std::string tag(int who, int n) {
    // The tag is 8 characters as long as who is one digit and n has at most six; tag(3, 42) is
    // "P3000042".
    char t[16];
    std::snprintf(t, sizeof t, "P%d%06d", who, n);
    return t;
  }
};

// Four processes append 250 items each to a queue in either file, 1000 per queue. PLAINQ has no
// definition and lands in ZJTSNR; RECQ is defined and lands in ZJTSRC.
TEST_F(QueueProcesses, FourAppendersToOneQueueOfEachFile) {
  define_ts("RECQ");
  // The parent closes the server's files before forking, so the children do not start with its
  // open files.
  terminate();
  std::vector<pid_t> kids;
  for (int who = 0; who < 4; ++who) {
    kids.push_back(task_process([who](vosk::Program& p) {
      for (int i = 0; i < 250; ++i) {
        // The exit code tells the queue and the condition: a response of 17 ends the child with
        // 117 for PLAINQ and 167 for RECQ.
        if (Result r = ts_append(p, "PLAINQ", tag(who, i)); r.resp != 0) return 100 + static_cast<int>(r.resp);
        if (Result r = ts_append(p, "RECQ", tag(who, i)); r.resp != 0) return 150 + static_cast<int>(r.resp);
        // Committing on each turn lets go of RECQ, which the other processes would otherwise wait
        // for.
        if (syncpoint(p).resp != 0) return 12;
      }
      return 0;
    }));
  }
  for (pid_t k : kids) EXPECT_EQ(wait_child(k, 120000), 0);
  EXPECT_EQ(header("ZJTSNR", kTypeTsSecond, "PLAINQ"), (Header{1000, 0}));
  EXPECT_EQ(header("ZJTSRC", kTypeTsSecond, "RECQ"), (Header{1000, 0}));
  expect_each_once(items("ZJTSNR", kTypeTsSecond, "PLAINQ"), 4, 250);
  expect_each_once(items("ZJTSRC", kTypeTsSecond, "RECQ"), 4, 250);
}

TEST_F(QueueProcesses, EightFirstWritersMakeOneHeader) {
  terminate();
  // The race is on the very first write, when no header exists yet, so it is run 20 times over to
  // give the processes many chances to collide.
  for (int round = 0; round < 20; ++round) {
    std::vector<pid_t> kids;
    for (int who = 0; who < 8; ++who) {
      kids.push_back(task_process([who](vosk::Program& p) {
        const Result r = ts_append(p, "NEWQ", tag(who, 0));
        return r.resp == 0 ? 0 : 100 + static_cast<int>(r.resp);
      }));
    }
    for (pid_t k : kids) ASSERT_EQ(wait_child(k, 60000), 0) << round;
    ASSERT_EQ(header("ZJTSNR", kTypeTsSecond, "NEWQ"), (Header{8, 0})) << round;
    // Clearing the header and the items makes the next round start without a queue again. Since
    // remove() expects its record to exist, this also checks that items 1 to 8 are all there.
    remove("ZJTSNR", kTypeTsSecond, "NEWQ", 0);
    for (uint16_t n = 1; n <= 8; ++n) remove("ZJTSNR", kTypeTsSecond, "NEWQ", n);
  }
}

TEST_F(QueueProcesses, TwoWritersTwoReadersOnARecoverableQueue) {
  define_td("RTDQ", 0, 1);
  terminate();
  int out[2][2], finished[2];
  ASSERT_EQ(::pipe(out[0]), 0);
  ASSERT_EQ(::pipe(out[1]), 0);
  // No byte is ever written to this pipe: its end of file is the signal. That comes when the last
  // write end is closed, so readers close their inherited copy and the parent closes its own once
  // the writers have exited.
  ASSERT_EQ(::pipe(finished), 0);
  std::vector<pid_t> writers, readers;
  for (int who = 0; who < 2; ++who) {
    writers.push_back(task_process([who](vosk::Program& p) {
      for (int i = 0; i < 500; ++i) {
        if (Result r = td_write(p, "RTDQ", tag(who, i)); r.resp != 0) {
          return 100 + static_cast<int>(r.resp);
        }
        if (syncpoint(p).resp != 0) return 11;
      }
      return 0;
    }));
  }
  // Each reader sends what it read, in its order, on a pipe of its own; it stops at the
  // first QZERO after the writers finished.
  for (int who = 0; who < 2; ++who) {
    const int fd = out[who][1];
    readers.push_back(task_process([fd, &finished](vosk::Program& p) {
      ::close(finished[1]);
      // The bound stops a reader that keeps getting items: more than the 1000 written can only be
      // repeats, and it then exits with 13.
      for (int got = 0; got <= 1000;) {
        // This has to be sampled before the read. Asked afterwards, a writer could commit its last
        // item and finish between an empty read and the question, and the reader would leave that
        // item behind.
        const bool writers_done = read_byte(finished[0], 0) == -2;
        std::string s;
        const Result r = td_read(p, "RTDQ", &s);
        if (r.resp == 0) {
          if (syncpoint(p).resp != 0) return 11;
          // The item is reported after its commit, so what the parent counts are reads that took
          // effect.
          if (::write(fd, s.data(), 8) != 8) return 12;
          ++got;
          continue;
        }
        // These answers are passing states while others work on the queue, so the reader tries
        // again; 25, for one, is what a read gets while another task's write is uncommitted.
        if (r.resp != 25 && r.resp != 23 && r.resp != 44) return 100 + static_cast<int>(r.resp);
        if (r.resp == 23 && writers_done) return 0;
        ::usleep(100);
      }
      return 13;
    }));
  }
  ::close(finished[0]);
  for (pid_t k : writers) EXPECT_EQ(wait_child(k, 120000), 0);
  ::close(finished[1]);  // the readers see the end of the pipe
  std::vector<std::string> all;
  for (int who = 0; who < 2; ++who) {
    ::close(out[who][1]);
  }
  // The readers are waited for before their pipes are emptied. That works because 1000 tags are
  // 8000 bytes, which fit in a Linux pipe's default buffer; a much larger count would block the
  // readers in write, and the pipes would have to be drained first.
  for (pid_t k : readers) EXPECT_EQ(wait_child(k, 120000), 0);
  std::set<std::string> seen;
  for (int who = 0; who < 2; ++who) {
    std::string stream;
    char b[4096];
    // The stream is gathered whole before it is split, because a read of the pipe need not end on
    // a tag's boundary.
    for (ssize_t n; (n = ::read(out[who][0], b, sizeof b)) > 0;) stream.append(b, n);
    ::close(out[who][0]);
    // Within one reader, each writer's items come in the writer's order.
    std::map<int, int> last;
    for (size_t i = 0; i + 8 <= stream.size(); i += 8) {
      const std::string s = stream.substr(i, 8);
      const int w = s[1] - '0', n = std::stoi(s.substr(2));
      // Gaps are allowed, as the other reader may have taken the items between: 3 then 7 is fine,
      // 7 then 3 is not. The -1 lets number 0 pass as the first.
      EXPECT_GT(n, last.count(w) ? last[w] : -1) << s;
      last[w] = n;
      EXPECT_TRUE(seen.insert(s).second) << s;
    }
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST_F(QueueProcesses, UncommittedWriteHoldsTheQueueUntilCommit) {
  define_td("HTDQ", 0, 1);
  define_ts("HTSQ");
  terminate();
  // done carries the children's progress to the test; go carries the permission to commit to the
  // writer.
  int go[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t writer = task_process([&](vosk::Program& p) {
    if (td_write(p, "HTDQ", "held").resp != 0) return 10;
    if (ts_append(p, "HTSQ", "held").resp != 0) return 11;
    char x = 1;
    if (::write(done[1], &x, 1) != 1) return 12;
    if (read_byte(go[0], 60000) < 0) return 13;
    return syncpoint(p).resp == 0 ? 0 : 14;
  });
  ASSERT_EQ(read_byte(done[0], 60000), 1);
  pid_t reader = task_process([&](vosk::Program& p) {
    // The two kinds of queue answer a held queue differently: transient data returns 25 at once,
    // temporary storage makes the reader wait.
    if (td_read(p, "HTDQ", nullptr).resp != 25) return 10;
    char x = 1;
    if (::write(done[1], &x, 1) != 1) return 11;
    // This read waits for the writer's commit, then sees the item.
    std::string s;
    if (ts_read(p, "HTSQ", &s).resp != 0) return 12;
    return s == "held" ? 0 : 13;
  });
  ASSERT_EQ(read_byte(done[0], 60000), 1);
  char x = 1;
  // The writer is released after the reader has had its 25, which proves that answer was given
  // while the write was still uncommitted.
  ASSERT_EQ(::write(go[1], &x, 1), 1);
  EXPECT_EQ(wait_child(writer, 60000), 0);
  EXPECT_EQ(wait_child(reader, 60000), 0);
}

TEST_F(QueueProcesses, AnAbendedTaskLeavesNothing) {
  define_ts("ABQ");
  terminate();
  pid_t k = task_process([](vosk::Program& p) {
    ts_append(p, "ABQ", "gone");
    vosk_abend(p.raw(), "TEST", 1, 0);
    return 0;
  });
  // The abend ends the task abnormally, so 92 takes the place of any code from the body.
  EXPECT_EQ(wait_child(k, 60000), 92);
  EXPECT_FALSE(header("ZJTSRC", kTypeTsSecond, "ABQ"));
}

TEST_F(QueueProcesses, KilledTaskProcessIsBackedOut) {
  define_td("KTDQ", 0, 1);
  define_ts("KTSQ");
  // Three items are written, the first is read, and all of it is committed: the queue starts with
  // item2 and item3 unread.
  task([&](vosk::Program& p) {
    for (int i = 1; i <= 3; ++i) td_write(p, "KTDQ", "item" + std::to_string(i));
    std::string s;
    td_read(p, "KTDQ", &s);
    syncpoint(p);
  });
  terminate();
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  pid_t victim = task_process([&](vosk::Program& p) {
    std::string s;
    if (td_read(p, "KTDQ", &s).resp != 0 || s != "item2") return 10;
    if (ts_append(p, "KTSQ", "never").resp != 0) return 11;
    char x = 1;
    if (::write(done[1], &x, 1) != 1) return 12;
    ::pause();
    return 0;
  });
  // The byte says that the read of item2 and the append to KTSQ are both done and uncommitted, so
  // the kill hits a process with open work in both files.
  ASSERT_EQ(read_byte(done[0], 60000), 1);
  ::kill(victim, SIGKILL);
  wait_child(victim, 60000);
  std::string a, b;
  Result ra, rb, rt;
  // After the back-out the victim's read is undone, so item2 comes again before item3, and KTSQ,
  // which existed just through the uncommitted append, answers 44.
  task([&](vosk::Program& p) {
    ra = td_read(p, "KTDQ", &a);
    rb = td_read(p, "KTDQ", &b);
    rt = ts_read(p, "KTSQ", nullptr);
  });
  EXPECT_EQ(ra.resp, 0u);
  EXPECT_EQ(a, "item2");
  EXPECT_EQ(b, "item3");
  EXPECT_EQ(rt.resp, 44u);
}

TEST_F(QueueProcesses, CrosswiseUncommittedAppendsGiveOneIoerr) {
  define_ts("CRQA");
  define_ts("CRQB");
  terminate();
  int to_a[2], to_b[2];
  ASSERT_EQ(::pipe(to_a), 0);
  ASSERT_EQ(::pipe(to_b), 0);
  auto worker = [](const char* mine, const char* theirs, int tell, int hear) {
    return [=](vosk::Program& p) {
      if (ts_append(p, mine, "mine").resp != 0) return 10;
      char x = 1;
      // Each worker holds its own queue and knows the other does too before it asks for the second
      // one, so the two are certain to wait for each other.
      if (::write(tell, &x, 1) != 1 || read_byte(hear, 60000) < 0) return 11;
      const Result r = ts_append(p, theirs, "theirs");
      // The deadlock's loser ends: its process's unit of work is backed out.
      if (r.resp == 17) return 17;
      if (r.resp != 0) return 12;
      return syncpoint(p).resp == 0 ? 0 : 13;
    };
  };
  // Each worker gets the write end of the other's pipe and the read end of its own.
  pid_t a = task_process(worker("CRQA", "CRQB", to_b[1], to_a[0]));
  pid_t b = task_process(worker("CRQB", "CRQA", to_a[1], to_b[0]));
  const int ra = wait_child(a, 10000), rb = wait_child(b, 10000);
  EXPECT_TRUE((ra == 0 && rb == 17) || (ra == 17 && rb == 0)) << ra << " " << rb;
}

TEST_F(QueueProcesses, TriggerLevelSchedulesFromTheThirdWrite) {
  // The scheduling hook below has no captures, so what it records must have static storage; it is
  // cleared first because it outlives one run of the test.
  static std::vector<ScheduleRequest> scheduled;
  scheduled.clear();
  define_td("TRGQ", 0, 0, 3, "TRGT", "T001");
  define_td("TRGR", 0, 1, 3, "TRGT");
  h_->vector().anchor->kj_schd = [](ScheduleRequest* r) {
    scheduled.push_back(*r);
    return int32_t{0};
  };
  std::vector<size_t> after;
  task([&](vosk::Program& p) {
    for (int i = 0; i < 4; ++i) {
      td_write(p, "TRGQ", "x");
      after.push_back(scheduled.size());
    }
  });
  // With level 3, writes one and two schedule nothing, while the third and the fourth schedule
  // once each.
  EXPECT_EQ(after, (std::vector<size_t>{0, 0, 1, 2}));
  ASSERT_EQ(scheduled.size(), 2u);
  EXPECT_EQ(scheduled[0].kind, kScheduleTrigger);
  EXPECT_EQ(std::string(scheduled[0].transaction, 4), "TRGT");
  EXPECT_EQ(std::string(scheduled[0].terminal, 4), "T001");
  // Recoverable: nothing until the commit, nothing after a rollback.
  scheduled.clear();
  // 9 is a value the check below rejects, so the test fails if the task body did not run.
  size_t before_commit = 9;
  task([&](vosk::Program& p) {
    for (int i = 0; i < 3; ++i) td_write(p, "TRGR", "x");
    before_commit = scheduled.size();
    syncpoint(p);
  });
  EXPECT_EQ(before_commit, 0u);
  EXPECT_EQ(scheduled.size(), 1u);
  scheduled.clear();
  // The queue already holds the 3 committed items, so this fourth write is past the level and
  // would trigger at a commit; it is the rollback that drops it.
  task([&](vosk::Program& p) {
    td_write(p, "TRGR", "x");
    syncpoint(p, true);
  });
  EXPECT_EQ(scheduled.size(), 0u);
  // A trigger that cannot be scheduled is lost: IOERR "NOTRG", the item kept.
  h_->vector().anchor->kj_schd = [](ScheduleRequest*) { return int32_t{9}; };
  Result lost;
  task([&](vosk::Program& p) { lost = td_write(p, "TRGQ", "y"); });
  EXPECT_EQ(lost.resp, 17u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(lost.rcode + 1), 5), "NOTRG");
  // Four items from the first task and the one whose trigger was lost make 5.
  EXPECT_EQ(header("ZJTDNR", kTypeTd, "TRGQ"), (Header{5, 0}));
}

}  // namespace
}  // namespace qrv::queues
