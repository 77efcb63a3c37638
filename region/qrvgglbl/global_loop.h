// The region-global process's main loop: the dead-process step, the system check, the
// schedule-element pass and the wait, one cycle at a time, on the area the process built.
// The daemon client, the messages and the wait itself are reached through hooks, so that the
// loop runs the same in the program and under a test clock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "global/records/anchor.h"
#include "global/records/region_area.h"
#include "global/schd/region_time.h"
#include "platform/rfh/units.h"

namespace qrv::gglbl {

inline constexpr uint16_t kDeadMark = 0x7FFD;
// The live count after a task process was asked for: never an expected number.
inline constexpr uint16_t kUnsettled = 0xFFFF;

struct LoopHooks {
  // The daemon client: function, count, 64-byte buffer; its result.
  std::function<int32_t(uint32_t function, uint32_t count, uint8_t* buffer)> daemon;
  // Shows message KC<number> (display switches 7 and 9).
  std::function<void(int number)> message;
  // Waits on the own semaphore for up to `ms` (the lock is not held); the wait's code.
  // Unset: the semaphore wait itself, in slices that watch stop_requested.
  std::function<uint32_t(uint32_t ms)> wait;
  // Whether a stop was asked for (SIGTERM).
  std::function<bool()> stop_requested;
  // The units of work in doubt in the region's registry (unset: none).
  std::function<std::vector<rfh::InDoubtUnit>()> in_doubt;
  // Shows message <letters><number> with its inserts on the console.
  std::function<void(const char* letters, int number, const std::vector<std::string>& inserts)>
      console;
  // Seconds since the epoch (unset: the system's clock).
  std::function<int64_t()> wall_clock;
};

// The in-doubt resolver's cadence: CVRS runs at region start and every kResolveSeconds
// while a unit is in doubt; a unit unresolved kInDoubtShowSeconds is shown (CS3010) that
// often.
inline constexpr int64_t kResolveSeconds = 30;
inline constexpr int64_t kInDoubtShowSeconds = 600;

class GlobalLoop {
 public:
  GlobalLoop(RegionArea* area, GlobalRequestAnchor* anchor, LoopHooks hooks);

  // The next-check time start-up leaves (0: none).
  void set_next_check(const area::RegionTime& t) { next_check_ = t; }
  const area::RegionTime& next_check() const { return next_check_; }

  // One cycle, steps 2 to 11: false when the loop is to end (the lock is still held).
  bool cycle();
  // The whole loop: takes the lock, runs cycles until the end, releases the lock.
  void run();

  uint16_t live_count() const { return live_; }
  uint32_t last_wait_seconds() const { return wait_seconds_; }

 private:
  void dead_process_step();
  void in_doubt_step();  // in_doubt.cc
  void sweep_dead_terminals();
  void system_check();
  void schedule_pass();
  void process_death(ElementHeader* e);
  bool retire_dead(Pcb* block);
  uint32_t compute_wait();
  void wait(uint32_t ms);
  void end_test();
  void quiesce_step();
  void set_region_state(uint8_t state);
  void wake_remaining();
  void trace(uint8_t point, const char* text8);
  void trace_b(uint8_t type, uint8_t point, uint8_t kind, const void* a4, uint32_t b);

  RegionArea* area_;
  GlobalRequestAnchor* anchor_;
  LoopHooks hooks_;
  bool stop_ = false;
  uint16_t live_ = 0;
  bool short_wait_ = false;
  uint32_t wait_seconds_ = 0;
  area::RegionTime next_check_{};
  area::RegionTime next_sweep_{};
  area::RegionTime now_{};
  int64_t next_resolve_ = 0;                 // epoch seconds; 0: at the first running cycle
  std::map<std::string, int64_t> shown_;     // unit id -> when CS3010 last showed it
};

// The abend notice a dead task's terminal side receives: a sender sub-record, then the
// 3270 stream (sub-record 5 at +9, its bytes from +13).
extern const uint8_t kAbendNotice[86];

}  // namespace qrv::gglbl
