// RAM semaphores over a shared (not process-private) futex word.
#include "platform/ramsem/ramsem.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <iterator>

namespace qrv {
namespace {

using Word = std::atomic_ref<uint32_t>;

// How long a waiter spins before it sleeps, when spinning can help. Long enough to cover a
// partner on another CPU that clears the word within a few microseconds (tuned with the
// round-trip benchmark), short enough not to matter when it does not.
constexpr int64_t kSpinNs = 5'000;
// An endless wait wakes this often to re-test the word, in case a wake was lost.
constexpr int64_t kSliceNs = 1'000'000'000;

bool valid_word(const void* word) {
  return word != nullptr && (reinterpret_cast<uintptr_t>(word) & 3) == 0;
}

uint32_t* as_word(void* word) { return static_cast<uint32_t*>(word); }

int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The wakes held while a thread of this process holds the lock (ram_hold_wakes); only that
// thread touches the list.
struct HeldWakes {
  std::atomic<uint64_t> holder{0};  // the holding thread's pointer, 0 when none
  pid_t pid = 0;                    // its process (a child forked meanwhile holds nothing)
  const std::atomic<uint64_t>* owner = nullptr;  // the lock's owner word, this thread's while held
  int count = 0;
  uint32_t* words[16];
};
HeldWakes held_wakes;

uint64_t this_thread() { return reinterpret_cast<uint64_t>(__builtin_thread_pointer()); }

// This process's pid, kept because getpid() is a system call in this C library; refreshed in
// a forked child.
std::atomic<pid_t> cached_pid{0};
void refresh_pid() { cached_pid.store(::getpid(), std::memory_order_relaxed); }
struct PidCache {
  PidCache() {
    refresh_pid();
    pthread_atfork(nullptr, nullptr, refresh_pid);
  }
} pid_cache;
pid_t own_pid() { return cached_pid.load(std::memory_order_relaxed); }

// Whether the calling thread holds wakes: it took the lock, still holds it, in this process.
bool holding_wakes() {
  const uint64_t self = this_thread();
  return held_wakes.holder.load(std::memory_order_relaxed) == self && held_wakes.owner != nullptr &&
         held_wakes.owner->load(std::memory_order_relaxed) == self && held_wakes.pid == own_pid();
}

void wake(uint32_t* word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

void wake_held() {
  const int n = held_wakes.count;
  held_wakes.count = 0;
  for (int i = 0; i < n; ++i) wake(held_wakes.words[i]);
}

// The affinity mask is re-read about once a second, so a process that pins itself to one
// core stops spinning soon after.
}  // namespace

bool ram_spinning_helps() {
  static std::atomic<int64_t> checked_at{-2 * kSliceNs};
  static std::atomic<bool> helps{false};
  timespec t;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  int64_t now = int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
  if (now - checked_at.load(std::memory_order_relaxed) >= kSliceNs) {
    cpu_set_t set;
    CPU_ZERO(&set);
    bool more = sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
    helps.store(more, std::memory_order_relaxed);
    checked_at.store(now, std::memory_order_relaxed);
  }
  return helps.load(std::memory_order_relaxed);
}

namespace {

// Waits until the word is 0 or the deadline (monotonic ns; INT64_MAX for ever) passes.
uint16_t wait_until(uint32_t* word, int64_t deadline) {
  Word w(*word);
  if (ram_spinning_helps()) {
    int64_t until = now_ns() + kSpinNs;
    do {
      for (int i = 0; i < 16; ++i) {
        ram_cpu_relax();
        if (w.load(std::memory_order_acquire) == 0) return kSemOk;
      }
    } while (now_ns() < until);
  }
  for (;;) {
    uint32_t seen = w.load(std::memory_order_acquire);
    if (seen == 0) return kSemOk;
    int64_t slice = kSliceNs;
    if (deadline != INT64_MAX) {
      int64_t left = deadline - now_ns();
      if (left <= 0) return kSemTimeout;
      if (left < slice) slice = left;
    }
    timespec ts{static_cast<time_t>(slice / 1'000'000'000), static_cast<long>(slice % 1'000'000'000)};
    // Returns at a wake, when the word no longer holds `seen`, at a signal or at the end of
    // the slice; every case re-tests the word and the time left.
    syscall(SYS_futex, word, FUTEX_WAIT, seen, &ts, nullptr, 0);
  }
}

int64_t deadline_for(int32_t timeout_ms) {
  if (timeout_ms == kSemWaitForever) return INT64_MAX;
  return now_ns() + int64_t{timeout_ms} * 1'000'000;
}

class LinuxRamSem final : public RamSemService {
 public:
  uint16_t set(void* word) override { return ram_sem_set(word); }
  uint16_t clear(void* word) override { return ram_sem_clear(word); }
  uint16_t wait(void* word, int32_t timeout_ms) override { return ram_sem_wait(word, timeout_ms); }
  uint16_t request(void* word, int32_t timeout_ms) override {
    return ram_sem_request(word, timeout_ms);
  }
};

LinuxRamSem linux_ram_sem;
std::atomic<RamSemService*> current_service{&linux_ram_sem};

}  // namespace

uint16_t ram_sem_set(void* word) {
  if (!valid_word(word)) return kSemInvalidParameter;
  Word(*as_word(word)).store(1, std::memory_order_release);
  return kSemOk;
}

uint16_t ram_sem_clear(void* word) {
  if (!valid_word(word)) return kSemInvalidParameter;
  Word(*as_word(word)).store(0, std::memory_order_seq_cst);
  if (holding_wakes() && held_wakes.count < static_cast<int>(std::size(held_wakes.words))) {
    held_wakes.words[held_wakes.count++] = as_word(word);
    return kSemOk;
  }
  wake(as_word(word));
  return kSemOk;
}

void ram_hold_wakes(const std::atomic<uint64_t>* owner) {
  const uint64_t self = this_thread();
  uint64_t expected = 0;
  if (held_wakes.holder.load(std::memory_order_acquire) == self) {
    // Wakes still held from a hold that ended elsewhere go first.
    if (held_wakes.pid == own_pid()) wake_held();
    held_wakes.count = 0;
  } else if (!held_wakes.holder.compare_exchange_strong(expected, self, std::memory_order_acquire)) {
    return;  // another thread holds wakes (a second lock): this one's wakes go at once
  }
  held_wakes.owner = owner;
  held_wakes.pid = own_pid();
}

void ram_release_wakes() {
  if (held_wakes.holder.load(std::memory_order_acquire) != this_thread()) return;
  if (held_wakes.pid == own_pid()) wake_held();
  held_wakes.count = 0;
  held_wakes.holder.store(0, std::memory_order_release);
}

void ram_give_held_wakes() {
  if (holding_wakes()) wake_held();
}

uint16_t ram_sem_wait(void* word, int32_t timeout_ms) {
  if (!valid_word(word) || timeout_ms < kSemWaitForever) return kSemInvalidParameter;
  uint32_t* w = as_word(word);
  if (Word(*w).load(std::memory_order_acquire) == 0) return kSemOk;
  if (timeout_ms == 0) return kSemTimeout;
  // Waiting with the lock held: whoever was posted must not wait for its release.
  ram_give_held_wakes();
  return wait_until(w, deadline_for(timeout_ms));
}

uint16_t ram_sem_request(void* word, int32_t timeout_ms) {
  if (!valid_word(word) || timeout_ms < kSemWaitForever) return kSemInvalidParameter;
  uint32_t* w = as_word(word);
  int64_t deadline = timeout_ms > 0 ? deadline_for(timeout_ms) : INT64_MAX;
  for (;;) {
    uint32_t expected = 0;
    if (Word(*w).compare_exchange_strong(expected, 1, std::memory_order_acquire)) return kSemOk;
    if (timeout_ms == 0) return kSemTimeout;
    ram_give_held_wakes();
    uint16_t rc = wait_until(w, deadline);
    if (rc != kSemOk) return rc;
  }
}

RamSemService& ram_sem_service() { return *current_service.load(std::memory_order_acquire); }

RamSemService* set_ram_sem_service(RamSemService* service) {
  return current_service.exchange(service ? service : &linux_ram_sem, std::memory_order_acq_rel);
}

}  // namespace qrv
