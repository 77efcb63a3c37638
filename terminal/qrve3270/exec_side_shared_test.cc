// End to end: the exec-side module, loaded here and registered in an anchor as a task process
// does, and a second real process attached through qrvgreq drive region storage and the
// schedule chain of one fixture region at the same time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "global/chain.h"
#include "global/lock.h"
#include "global/storage.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "platform/loader/loader.h"
#include "global/records/schedule_request.h"
#include "terminal/qrve3270/exec_side_shared_load.h"

namespace qrv {
namespace {

constexpr int kIterations = 4000;
constexpr int kChainBound = 100000;

// The probe process, its standard input (the start signal) and what it printed.
struct Probe {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string text;

  explicit Probe(std::vector<std::string> args) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0) return;
    if (pipe2(from, O_CLOEXEC) != 0) {
      close(to[0]);
      close(to[1]);
      return;
    }
    args.insert(args.begin(), std::string(QRV_BUILD_DIR) + "/test/exec_side_shared_probe");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = fork_child([&] {
      if (dup2(to[0], 0) < 0 || dup2(from[1], 1) < 0) return 126;
      execv(argv[0], argv.data());
      return 127;
    });
    close(to[0]);
    close(from[1]);
    in = to[1];
    out = from[0];
  }
  ~Probe() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      wait_child(pid, 5000);
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }

  // Reads until `marker` was printed (empty: until the output ends), bounded.
  bool read_until(const std::string& marker, int timeout_ms = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto seen = [&] { return !marker.empty() && text.find(marker) != std::string::npos; };
    while (out >= 0 && !seen() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) {
        close(out);
        out = -1;
      } else {
        text.append(buf, static_cast<size_t>(n));
      }
    }
    return marker.empty() ? out < 0 : seen();
  }

  // The rest of the output, the exit code as "exit", every "name=value" line.
  std::map<std::string, std::string> finish() {
    read_until("");
    std::map<std::string, std::string> lines;
    lines["exit"] = std::to_string(wait_child(pid, 30000));
    pid = -1;
    std::istringstream s(text);
    for (std::string line; std::getline(s, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) lines[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return lines;
  }
};

// Region storage in use: the pages taken less what is free in them.
uint32_t used_region_bytes(const RegionArea* area) {
  const StorageControl* scb = area->storage_control.get();
  uint32_t pages = 0;
  for (uint32_t p = 1; p <= scb->pages.get(); ++p) pages += scb->page_map[p - 1];
  return pages * kPageSize - free_region_bytes(area);
}

// The elements of a chain in order; stops (and says so) after kChainBound of them.
std::vector<ElementHeader*> walk(const Ptr32<ElementHeader>& head, bool* closed) {
  std::vector<ElementHeader*> all;
  for (ElementHeader* e = head.get(); e != nullptr; e = e->link.get()) {
    if (all.size() == kChainBound) {
      *closed = false;
      return all;
    }
    all.push_back(e);
  }
  *closed = true;
  return all;
}

std::string transaction_of(const ElementHeader* e) {
  return std::string(reinterpret_cast<const ScheduleRequest*>(e)->transaction, 4);
}

TEST(ExecSideShared, ModuleAndQrvgreqEntriesKeepStorageAndScheduleChainSound) {
  ScopedTempDir dir;
  RegionFixture fx;
  ASSERT_TRUE(fx.ok()) << fx.error();
  RegionArea* area = fx.area();
  // The delivered module registers its own entries in an anchor of this attached process.
  GlobalRequestAnchor anchor = *fx.anchor();
  const uint8_t option = 0;
  int32_t rc = -1;
  LoadStatus loaded = call_by_name("QRVE3270", &rc, &anchor, &option);
  ASSERT_TRUE(loaded.ok()) << loaded.text;
  ASSERT_EQ(rc, 0);
  ASSERT_NE(anchor.kj_scpget, nullptr);
  ASSERT_NE(anchor.kj_scpfree, nullptr);
  ASSERT_NE(anchor.kj_schd, nullptr);
  const uint32_t used_before = used_region_bytes(area);

  Probe probe({std::to_string(fx.key()), std::to_string(kIterations), "11"});
  ASSERT_GT(probe.pid, 0);
  ASSERT_TRUE(probe.read_until("ready=1\n")) << probe.text;
  ASSERT_EQ(write(probe.in, "g", 1), 1);
  const SharedLoadResult mine = run_shared_load(anchor, 'E', 5, kIterations);
  std::map<std::string, std::string> theirs = probe.finish();
  ASSERT_EQ(theirs["exit"], "0") << probe.text;
  EXPECT_EQ(mine.errors, 0) << mine.first_error;
  EXPECT_EQ(theirs["errors"], "0") << theirs["first_error"];

  // No one holds the lock, and the free list and KJ_SCPGET chain are sound and empty of ours.
  const FsSemState lock = fs_ram_sem_state(area->global_lock);
  EXPECT_EQ(lock.owner, 0);
  EXPECT_EQ(lock.count, 0);
  EXPECT_EQ(lock.takeover, 0);
  EXPECT_EQ(check_region_storage(area), "");
  EXPECT_EQ(area->scpget_chain.raw(), 0u);

  // The schedule chain holds exactly the timed requests both sides left, each once.
  std::multiset<std::string> left(mine.left.begin(), mine.left.end());
  std::istringstream ids(theirs["left"]);
  for (std::string id; std::getline(ids, id, ',');) left.insert(id);
  bool closed = false;
  std::vector<ElementHeader*> timed = walk(area->schedule_chain, &closed);
  ASSERT_TRUE(closed);
  std::multiset<std::string> on_chain;
  for (ElementHeader* e : timed) {
    EXPECT_EQ(e->type, kTypeScheduleTimed);
    const auto* q = reinterpret_cast<const ScheduleRequest*>(e);
    on_chain.insert(std::string(q->request_id, 8));
    const std::string t = transaction_of(e);
    EXPECT_TRUE(t == "ETIM" || t == "GTIM") << t;
  }
  EXPECT_EQ(on_chain, left);

  // The requests to run at once wait on the general queue: no task process takes work here.
  std::vector<ElementHeader*> ready = walk(area->general_queue, &closed);
  ASSERT_TRUE(closed);
  std::map<std::string, int> per_side;
  for (ElementHeader* e : ready) {
    EXPECT_EQ(e->type, kTypeScheduleReady);
    ++per_side[transaction_of(e)];
  }
  EXPECT_EQ(per_side["EIMM"], mine.immediate);
  EXPECT_EQ(std::to_string(per_side["GIMM"]), theirs["immediate"]);
  EXPECT_EQ(ready.size(), static_cast<size_t>(per_side["EIMM"] + per_side["GIMM"]));
  EXPECT_EQ(area->bound_queue.raw(), 0u);

  // Everything given back: the storage in use is what it was.
  ASSERT_EQ(lock_area(), 0u);
  while (ElementHeader* e = chain_pop_front<4>(area->schedule_chain)) region_release(area, e);
  while (ElementHeader* e = chain_pop_front<4>(area->general_queue)) region_release(area, e);
  unlock_area();
  EXPECT_EQ(used_region_bytes(area), used_before);
  EXPECT_EQ(check_region_storage(area), "");
  loader().cancel("qrve3270");
}

}  // namespace
}  // namespace qrv
