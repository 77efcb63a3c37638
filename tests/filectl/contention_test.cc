// Several processes on one data file through the organisation modules: updates of one
// counter record, appends to an entry-sequenced file, and two processes that lock crosswise.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "resource/filectl/testing/file_bench.h"

namespace qrv::fc {
namespace {

using testing::Bench;

// Runs `body` in a child process; its return value is the exit code.
pid_t spawn(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = body();
    // _exit skips the flushing of stdio buffers, so messages the child printed would be lost
    // without this. It also skips exit handlers and static destructors, which belong to the
    // parent's test run.
    std::fflush(nullptr);
    ::_exit(code);
  }
  return pid;
}

// Waits for the child at most `seconds`; its exit code, or -1 when it had to be killed.
int reap(pid_t pid, int seconds = 120) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child still runs, which lets the loop check the deadline between
    // polls.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // The blocking wait after the kill has collected the child, so no zombie is left. A child
      // that dies of a signal by itself also gives -1.
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class Contention : public ::testing::Test {
 protected:
  testing::TempArea area_;
};

// A process's view of the counter file.
struct CounterFile {
  Bench b;
  TaskRequestBlock* ub = nullptr;
  bool open() {
    // The definition counts the key position from 1, whereas create_file is given offset 0 for the
    // same eight-byte key.
    b.define("COUNTER", kFileKeySequenced, 16, 16, 1, 8, 0);
    if (b.open() != 0 || b.resp() != 0) return false;
    // update and rewrite share this block: the rewrite names no key and relies on the read for
    // update made before it through the same block.
    ub = b.block(kReadUpdateBlock);
    return true;
  }
  uint32_t update(const std::string& k, std::string* rec) {
    std::string rid = k;
    // Must have its full 16 bytes before its address is handed over, since the command writes the
    // record through that pointer.
    rec->assign(16, '\0');
    Bench::Cmd c;
    c.block = ub;
    c.rid = rid.data();
    c.data = rec->data();
    c.length_value = 16;
    c.options = {kOptUpdate};
    return b.run(c);
  }
  uint32_t rewrite(std::string rec) {
    Bench::Cmd c;
    c.fn = kRewrite;
    c.block = ub;
    c.data = rec.data();
    c.length_value = 16;
    return b.run(c);
  }
};

// Each process adds 1 two hundred times. If both read the same value before either rewrote it, one
// step would be lost and the total would stay below 400.
TEST_F(Contention, TwoProcessesCountToFourHundred) {
  ASSERT_EQ(testing::write_definitions({{"COUNTER", "", ""}}), "");
  ASSERT_EQ(testing::create_file(area_.path() + "/COUNTER", rfh::kIndexed, 16, 16, {0, 8}), "");
  {
    CounterFile f;
    ASSERT_TRUE(f.open());
    // Eight bytes of key, "COUNTER0", then eight digits of count.
    std::string rec = "COUNTER000000000", rid = "COUNTER0";
    Bench::Cmd c;
    c.fn = kWrite;
    c.block = f.ub;
    c.rid = rid.data();
    c.data = rec.data();
    c.length_value = 16;
    ASSERT_EQ(f.b.run(c), 0u);
  }
  auto worker = [] {
    CounterFile f;
    // Each failing step has its own exit code, so the value reported by reap tells which one it
    // was.
    if (!f.open()) return 2;
    for (int i = 0; i < 200; ++i) {
      std::string rec;
      if (f.update("COUNTER0", &rec) != 0) return 3;
      const long n = std::stol(rec.substr(8));
      char next[24];
      // Eight digits with leading zeros keep the record at 16 bytes: 41 becomes "00000042".
      std::snprintf(next, sizeof next, "%08ld", n + 1);
      if (f.rewrite(rec.substr(0, 8) + next) != 0) return 4;
    }
    return 0;
  };
  pid_t a = spawn(worker), b = spawn(worker);
  EXPECT_EQ(reap(a), 0);
  EXPECT_EQ(reap(b), 0);
  CounterFile f;
  ASSERT_TRUE(f.open());
  std::string rid = "COUNTER0", rec(16, '\0');
  Bench::Cmd c;
  c.block = f.ub;
  c.rid = rid.data();
  c.data = rec.data();
  c.length_value = 16;
  ASSERT_EQ(f.b.run(c), 0u);
  EXPECT_EQ(rec.substr(8), "00000400");
}

TEST_F(Contention, CrosswiseLocksGiveOneProcessIoerr) {
  ASSERT_EQ(testing::write_definitions({{"COUNTER", "", ""}}), "");
  ASSERT_EQ(testing::create_file(area_.path() + "/COUNTER", rfh::kIndexed, 16, 16, {0, 8}), "");
  {
    CounterFile f;
    ASSERT_TRUE(f.open());
    for (std::string rid : {"RECORD01", "RECORD02"}) {
      std::string rec = rid + "00000000";
      Bench::Cmd c;
      c.fn = kWrite;
      c.block = f.ub;
      c.rid = rid.data();
      c.data = rec.data();
      c.length_value = 16;
      ASSERT_EQ(f.b.run(c), 0u);
    }
  }
  // Made before the forks so that both children inherit the ends they need.
  int to_a[2], to_b[2];
  ASSERT_EQ(::pipe(to_a), 0);
  ASSERT_EQ(::pipe(to_b), 0);
  // Each locks its own record, tells the other, waits for the other's word, then asks for
  // the other's record. Exit 0: both held; 17: the second read answered IOERR.
  auto worker = [](const char* mine, const char* theirs, int tell, int hear) {
    // Captures by value, because the parameters are gone by the time the returned function runs.
    return [=] {
      CounterFile f;
      if (!f.open()) return 2;
      std::string rec;
      if (f.update(mine, &rec) != 0) return 3;
      char x = 1;
      // Makes both processes hold their first lock before either asks for the second; otherwise
      // one could finish early and no deadlock would arise. One byte fits the pipe's buffer, so
      // both can write before either reads. Should the partner fail first, no end of file arrives,
      // as each child holds copies of all pipe ends, and reap's time limit ends the wait.
      if (::write(tell, &x, 1) != 1 || ::read(hear, &x, 1) != 1) return 5;
      // A second record needs its own request block.
      TaskRequestBlock* other = f.b.block(kReadUpdateBlock, 0, 0);
      std::string rid = theirs;
      rec.assign(16, '\0');
      Bench::Cmd c;
      c.block = other;
      c.rid = rid.data();
      c.data = rec.data();
      c.length_value = 16;
      c.options = {kOptUpdate};
      const uint32_t r = f.b.run(c);
      return r == 0 ? 0 : static_cast<int>(r);
    };
  };
  pid_t a = spawn(worker("RECORD01", "RECORD02", to_b[1], to_a[0]));
  pid_t b = spawn(worker("RECORD02", "RECORD01", to_a[1], to_b[0]));
  const int ra = reap(a, 60), rb = reap(b, 60);
  // Which process is refused is left open, but it must be exactly one: two zeros would mean that
  // the locks did not exclude each other.
  EXPECT_TRUE((ra == 0 && rb == 17) || (ra == 17 && rb == 0)) << ra << " " << rb;
  for (int fd : {to_a[0], to_a[1], to_b[0], to_b[1]}) ::close(fd);
}

// The parameter tells whether the file already holds a record when the three processes start.
class Appenders : public Contention, public ::testing::WithParamInterface<bool> {};

TEST_P(Appenders, ThreeProcessesAppendWithoutGaps) {
  ASSERT_EQ(testing::write_definitions({{"ESFILE", "", ""}}), "");
  ASSERT_EQ(testing::create_file(area_.path() + "/ESFILE", rfh::kIndexed, 5, 104, {0, 4}), "");
  auto append_all = [](int who, int count) {
    Bench b;
    b.define("ESFILE", kFileEntrySequenced, 0, 0, 1, 4);
    if (b.open() != 0 || b.resp() != 0) return 2;
    TaskRequestBlock* ub = b.block(kReadUpdateBlock);
    for (int i = 0; i < count; ++i) {
      // Lengths run from 10 to 26 and differ between writers at the same step, so addresses cannot
      // be right by a fixed stride. Writer 1 at step 16 gives 17 % 17 = 0, hence ten times 'b'.
      std::string data(10 + (i + who) % 17, static_cast<char>('a' + who));
      uint8_t rba[4] = {};
      Bench::Cmd c;
      c.fn = kWrite;
      c.block = ub;
      c.rid = rba;
      c.data = data.data();
      c.length_value = static_cast<uint16_t>(data.size());
      c.options = {kOptRelativeByte};
      if (uint32_t r = b.run(c); r != 0) {
        std::fprintf(stderr, "append %d: resp %u status %.2s\n", i, r, b.entry.fhcb.status);
        return 3;
      }
    }
    return 0;
  };
  const bool non_empty = GetParam();
  if (non_empty) {
    // One record written by the test process itself, before any child exists.
    ASSERT_EQ(append_all(9, 1), 0);
  }
  std::vector<pid_t> children;
  for (int who = 0; who < 3; ++who) children.push_back(spawn([=] { return append_all(who, 100); }));
  for (pid_t p : children) EXPECT_EQ(reap(p), 0);
  // Read the file back in address order.
  Bench b;
  b.define("ESFILE", kFileEntrySequenced, 0, 0, 1, 4);
  ASSERT_EQ(b.open(), 0);
  rfh::ControlBlock& cb = b.entry.fhcb;
  // Starting at "not less than 0" positions on the first record, whose address is expected to be
  // 1.
  vosk_set_be32(cb.record_area, 0);
  rfh::set_key_of_reference(&cb, 0);
  rfh::call(rfh::kStartNotLess, &cb);
  ASSERT_EQ(rfh::status_of(cb), "00");
  size_t count = 0;
  uint32_t expected = 1;
  std::set<uint32_t> seen;
  for (;;) {
    rfh::call(rfh::kReadNext, &cb);
    // Any status not beginning with '0' ends the loop, an error as well as the end of the file; an
    // early stop then shows in the count.
    if (cb.status[0] != '0') break;
    const uint32_t address = vosk_be32(cb.record_area);
    EXPECT_EQ(address, expected);
    seen.insert(address);
    // Each record must begin where the one before it ended. Going on from the address actually
    // read keeps one gap from failing every later record.
    expected = address + rfh::current_length(cb);
    ++count;
  }
  EXPECT_EQ(count, non_empty ? 301u : 300u);
  // A repeated address would make the set smaller than the count.
  EXPECT_EQ(seen.size(), count);
}

INSTANTIATE_TEST_SUITE_P(EmptyAndNot, Appenders, ::testing::Bool());

}  // namespace
}  // namespace qrv::fc
