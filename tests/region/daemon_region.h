// A region as a user starts it: the console daemon, region R1 started with qrvrem from the
// test's definitions, its region-global process and real task processes running test
// programs of one directory of the build's test/. The programs record what they did in
// ZJDIR/program.log (tests/region/program_log.h); transactions are started as scheduled
// starts by a short-lived process attached to the region's area.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "global/lock.h"
#include "global/process_state.h"
#include "global/records/schedule_request.h"
#include "global/schd/schedule.h"
#include "global/storage.h"
#include "global/trace.h"
#include "region/area/area.h"
#include "tests/region/installation.h"
#include "tests/region/run_program.h"

namespace qrv::testing_region {

// Prepares `inst` for real task processes running the programs of the build's
// test/`programs`: the task process program, the library directory they work in, ZJTRANP.
// Answers the transaction path, for the region's TRANPATH.
inline std::string use_test_programs(Installation& inst, const char* programs) {
  const std::string build = QRV_BUILD_DIR;
  std::filesystem::copy_file(build + "/bin/qrvevosk", inst.zjdir() + "/bin/qrvevosk");
  std::filesystem::create_directories(inst.zjdir() + "/lib");
  const std::string tranp = build + "/test/" + programs + ";" + build + "/lib";
  ::setenv("ZJTRANP", tranp.c_str(), 1);
  return tranp;
}

// Runs `work` (int(RegionArea*), 0 for success) in a child attached to the area of key `key`
// as the region programs attach; false when the child could not attach or `work` failed.
template <typename Work>
bool in_area(uint32_t key, Work work) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    OsCalls os;
    if (!bind_os_calls_by_name(&os).ok()) os = platform_os_calls();
    static GlobalRequestAnchor anchor;
    static uint32_t rc_area = 0;
    std::string error;
    if (area::attach(key, &anchor, &rc_area, os, &error) != 0) ::_exit(2);
    ::_exit(work(anchor.area));
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Hands transaction `id` to the scheduling step of the region whose area has key `key`, as a
// start without data, from a child attached to the area. Call with ASSERT_NO_FATAL_FAILURE.
inline void start_transaction(uint32_t key, const char* id) {
  ASSERT_TRUE(in_area(key, [id](RegionArea* a) {
    area::lock();
    ElementHeader* e = region_get(a, kScheduleRequestLength, kTypeScheduleReady);
    if (e == nullptr) return 3;
    auto* b = reinterpret_cast<uint8_t*>(e);
    std::memset(b + 8, 0, kScheduleRequestLength - 8);
    e->link.clear();
    std::memcpy(b + offsetof(ScheduleRequest, transaction), id, 4);
    b[offsetof(ScheduleRequest, kind)] = kScheduleStart;
    schedule_on_task(a, e);
    area::unlock();
    return 0;
  })) << "transaction " << id;
}

// Starts the daemon and region R1 of `inst` again (set up by start_daemon_region; once
// its processes are gone, again): "" once `processes` task processes are connected.
inline std::string restart_daemon_region(Installation& inst, size_t processes) {
  const std::string console = inst.zjdir() + "/console.log";
  // What this daemon logged: the log after its start message (each daemon begins a new log,
  // the last one kept as console.bak).
  auto this_run = [&] {
    const std::string text = file_text(console);
    const size_t start = text.rfind("CD0100");
    return start == std::string::npos ? std::string() : text.substr(start);
  };
  RunResult r = run_program("qrvzjs", {});
  if (r.exit_code != 0) return r.output;
  r = run_program("qrvrem", {"/rR1"});
  if (r.exit_code != 0) return r.output;
  if (!eventually([&] { return count_of(this_run(), "CD0127") >= processes; })) return file_text(console);
  return "";
}

// Loads `definitions` (group G1, and the system's group QRVSYS when `system_group`) into
// `inst` with a SIT S1 of those groups and `processes` task processes, puts `programs` (a
// directory of the build's test/) first on the transaction path and starts the daemon and
// the region; returns once the task processes are connected: "" then, else what failed.
// `sit_lines` go into the SIT. Works in this process's environment and configuration record
// (the installation's).
inline std::string start_daemon_region(Installation& inst, const std::string& definitions,
                                       const char* programs, size_t processes,
                                       bool system_group = false,
                                       const std::string& sit_lines = "") {
  const std::string build = QRV_BUILD_DIR;
  for (const char* p : {"qrvmd", "qrvgglbl", "qrvgdied", "qrvgrtrm"})
    std::filesystem::copy_file(build + "/bin/" + p, inst.zjdir() + "/bin/" + p);
  const std::string tranp = use_test_programs(inst, programs);
  if (!inst.create_config()) return "configuration not created";
  std::string out;
  if (system_group && !inst.load_system_definitions(&out)) return out;
  const std::string sit = std::string("[SIT S1]\nGROUPS = G1") + (system_group ? ",QRVSYS" : "") +
                          "\nTASKS = " + std::to_string(processes) + "\n" + sit_lines;
  if (!inst.load_definitions(definitions + sit, &out)) return out;
  inst.set_region_value("SIT", "S1");
  inst.set_region_value("TRANPATH", tranp);
  return restart_daemon_region(inst, processes);
}

class DaemonRegion : public ::testing::Test {
 protected:
  // start_daemon_region on this test's installation. Call with ASSERT_NO_FATAL_FAILURE.
  void start_region(const std::string& definitions, const char* programs, size_t processes,
                    bool system_group = false, const std::string& sit_lines = "") {
    const std::string failed =
        start_daemon_region(inst_, definitions, programs, processes, system_group, sit_lines);
    ASSERT_EQ(failed, "");
    key_ = static_cast<uint32_t>(std::stoul(inst_.region_value("SHMKEY")));
  }
  void TearDown() override {
    (void)run_program("qrvzjp", {"/i"});
    inst_.end_processes();
    ::unsetenv("ZJTRANP");
  }

  std::string console() { return file_text(inst_.zjdir() + "/console.log"); }
  std::vector<std::string> log() {
    std::vector<std::string> out;
    std::istringstream in(file_text(inst_.zjdir() + "/program.log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // How many lines begin with `what`.
  size_t logged(const std::string& what) {
    size_t n = 0;
    for (const std::string& l : log()) n += l.rfind(what, 0) == 0;
    return n;
  }
  // The first line beginning with `what` ("" when none).
  std::string line_of(const std::string& what) {
    for (const std::string& l : log())
      if (l.rfind(what, 0) == 0) return l;
    return "";
  }
  // Waits until `n` lines begin with `what`.
  bool wait_logged(const std::string& what, size_t n = 1) {
    return eventually([&] { return logged(what) >= n; });
  }

  // Hands transaction `id` to the region's scheduling step (start_transaction).
  void start(const char* id) { ASSERT_NO_FATAL_FAILURE(start_transaction(key_, id)); }

  // The entries of the region's trace table in the order they were written.
  std::vector<TraceEntry> trace() {
    // The child copies the table under the lock into a file of the installation.
    const std::string path = inst_.zjdir() + "/trace.bin";
    const bool read = in_area(key_, [&path](RegionArea* a) {
      area::lock();
      const TraceTable* t = a->trace_table.get();
      std::string bytes;
      if (t != nullptr) {
        const uint16_t count = std::min<uint16_t>(t->count.get(), kTraceSlots);
        bytes.assign(reinterpret_cast<const char*>(t) + 4, 4);
        bytes.append(reinterpret_cast<const char*>(t->slots), count * sizeof(TraceEntry));
      }
      area::unlock();
      std::ofstream(path, std::ios::binary) << bytes;
      return t != nullptr ? 0 : 4;
    });
    const std::string bytes = file_text(path);
    if (!read || bytes.size() < 4) return {};
    uint16_t next = 1;
    std::memcpy(&next, bytes.data(), 2);
    std::vector<TraceEntry> slots;
    slots.resize((bytes.size() - 4) / sizeof(TraceEntry));
    std::memcpy(slots.data(), bytes.data() + 4, slots.size() * sizeof(TraceEntry));
    // Circular: once wrapped, the oldest entry is the one at `next`.
    std::vector<TraceEntry> out;
    const size_t at = next >= 1 && next <= slots.size() ? next - 1 : slots.size();
    for (size_t i = at; i < slots.size(); ++i)
      if (slots[i].record != 0) out.push_back(slots[i]);
    for (size_t i = 0; i < at; ++i) out.push_back(slots[i]);
    return out;
  }

  // Writes ZJDIR/NAME, which a waiting program reads (and removes).
  void tell(const std::string& name, const std::string& word) {
    std::ofstream(inst_.zjdir() + "/" + name) << word << "\n";
  }

  Installation inst_;
  uint32_t key_ = 0;
};

}  // namespace qrv::testing_region
