// The start of a daemon-started region with two task processes, read back from the region's
// trace: the process that connects while the other runs the start-up phase waits on its own
// semaphore, and the post of the change to running ends that wait (no polling sleep).
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/region/daemon_region.h"

namespace qrv::testing_region {
namespace {

class RegionStart : public DaemonRegion {
 protected:
  // The process id of the first program.log line beginning with `what` (".. pid N").
  uint32_t pid_logged(const std::string& what) {
    const std::string line = line_of(what);
    const size_t at = line.rfind(" pid ");
    return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(line.substr(at + 5)));
  }
  // The task processes the daemon started (its CD0127 messages).
  std::vector<uint32_t> task_processes() {
    std::vector<uint32_t> out;
    const std::string text = console();
    const std::string mark = "CD0127I Region R1 task process ";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1))
      out.push_back(static_cast<uint32_t>(std::stoul(text.substr(at + mark.size()))));
    return out;
  }
};

bool is(const TraceEntry& e, uint8_t type, uint8_t point) { return e.type == type && e.point == point; }

TEST_F(RegionStart, TheSecondProcessWaitsOnItsSemaphoreUntilThePostOfTheStartEndsIt) {
  ASSERT_NO_FATAL_FAILURE(
      start_region("[GROUP G1]\n", "startmods", 2, false, "TRACE = REQUEST\nTRACESLOTS = 1807\n"));
  ASSERT_TRUE(wait_logged("PLT PIP1")) << console();
  const uint32_t first = pid_logged("PLT PIP1");
  const std::vector<uint32_t> tasks = task_processes();
  ASSERT_EQ(tasks.size(), 2u) << console();
  const uint32_t second = tasks[0] == first ? tasks[1] : tasks[0];
  ASSERT_TRUE(tasks[0] == first || tasks[1] == first) << first;
  // While the first runs the start-up phase, the second waits (its wait traced).
  ASSERT_TRUE(eventually([&] {
    for (const TraceEntry& e : trace())
      if (e.pid.get() == second && is(e, kTraceWait, kPointWait)) return true;
    return false;
  })) << console();
  EXPECT_EQ(logged("PLT PIP2"), 0u);
  tell("pip1", "go");
  ASSERT_TRUE(wait_logged("PLT PIP2")) << console();
  EXPECT_EQ(pid_logged("PLT PIP2"), second);

  const std::vector<TraceEntry> t = trace();
  char second_text[8];
  format_pid8(second, second_text);
  // Each process's entries in order, and where they stand in the whole trace.
  std::map<uint32_t, std::vector<size_t>> of;
  for (size_t i = 0; i < t.size(); ++i) of[t[i].pid.get()].push_back(i);
  // Every state-change entry follows its own process's end of a wait, never a sleep.
  int changes_of_second = 0;
  size_t change = 0;
  for (const auto& [pid, at] : of) {
    for (size_t k = 0; k < at.size(); ++k) {
      if (!is(t[at[k]], kTraceLock, kPointStateChange)) continue;
      ASSERT_GT(k, 0u) << pid;
      EXPECT_TRUE(is(t[at[k - 1]], kTraceWait, kPointWaitEnd)) << "process " << pid;
      if (pid == second) {
        ++changes_of_second;
        change = k;
      }
    }
  }
  ASSERT_EQ(changes_of_second, 1);
  const std::vector<size_t>& mine = of[second];
  const TraceEntry& c = t[mine[change]];
  EXPECT_EQ(c.b[2], kStateRunning);
  // The wait that ended there began before the first process's post naming the second, and
  // ended after it.
  const size_t wait_end = mine[change - 1];
  size_t wait = t.size();
  for (size_t k = change - 1; k-- > 0;) {
    if (is(t[mine[k]], kTraceWait, kPointWait)) {
      wait = mine[k];
      break;
    }
  }
  ASSERT_LT(wait, wait_end);
  bool posted = false;
  for (size_t i = wait + 1; i < wait_end; ++i) {
    posted = posted || (is(t[i], kTraceLock, kPointPost) && t[i].pid.get() == first &&
                        std::memcmp(t[i].a, second_text, 8) == 0);
  }
  EXPECT_TRUE(posted);
}

}  // namespace
}  // namespace qrv::testing_region
