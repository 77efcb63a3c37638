// An engine host for programs that run the screen engine outside a region: task storage from
// the heap (freed with the host), no traces, and a fixed answer to the engine's poll.
#pragma once

#include <cstdint>
#include <set>

#include "terminal/engine/host.h"

namespace qrv {

class HeapHost final : public EngineHost {
 public:
  // `work_pending`: what a key-wait time-out asks; true ends the wait without input.
  explicit HeapHost(bool work_pending = false) : work_pending_(work_pending) {}
  ~HeapHost() override {
    for (uint8_t* p : live_) delete[] p;
  }
  void* get_task_storage(uint32_t length, uint8_t) override {
    auto* p = new uint8_t[length == 0 ? 1 : length];
    live_.insert(p);
    return p;
  }
  void free_task_storage(void* data) override {
    auto* p = static_cast<uint8_t*>(data);
    if (live_.erase(p) != 0) delete[] p;
  }
  bool poll() override { return work_pending_; }
  void show_user_screen() override {}
  void trace(TraceEntry*) override {}

 private:
  bool work_pending_;
  std::set<uint8_t*> live_;
};

}  // namespace qrv
