// The fast-safe RAM semaphore: the region's global lock.
//
// The lock proper is a robust, process-shared, recursive pthread mutex. Beside it lies the
// 14-byte fast-safe semaphore structure, which mirrors owner and nesting count so that
// traces and dumps can show them. Callers only ever hand over the address of the 14-byte
// structure; the mutex lies at the fixed displacement kGlobalLockCellDisplacement from it.
//
// Structure layout (little-endian):
//   +0x00 (2) size, always 14
//   +0x02 (4) owner pid, 0 when free
//   +0x06 (2) nesting count
//   +0x08 (2) 1 when the current owner took the lock over from a process that died holding it
//   +0x0a (4) that dead process's pid, else 0
// Only the owner writes the structure.
//
// For the region shared area the structure lies at area +0x92 and the mutex cell at area
// +0x08 (bytes +0x08..+0x37). Because the mutex must be 8-aligned, the structure's address
// must be 2 modulo 8, as area +0x92 of a page-aligned area is.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/ramsem/ramsem.h"
#include "platform/ramsem/sem_status.h"

namespace qrv {

inline constexpr std::size_t kFsSemSize = 14;
inline constexpr std::size_t kFsSemSizeOffset = 0x00;
inline constexpr std::size_t kFsSemOwnerOffset = 0x02;
inline constexpr std::size_t kFsSemCountOffset = 0x06;
inline constexpr std::size_t kFsSemTakeoverOffset = 0x08;
inline constexpr std::size_t kFsSemDeadPidOffset = 0x0a;
inline constexpr uint16_t kFsSemMaxCount = 65535;

// Address of the mutex cell = address of the structure + this displacement.
inline constexpr std::ptrdiff_t kGlobalLockCellDisplacement = 0x08 - 0x92;
// Bytes the mutex cell occupies from its address.
inline constexpr std::size_t kGlobalLockCellSize = 48;
// Where the structure and the cell lie in the region shared area.
inline constexpr std::size_t kAreaGlobalLockOffset = 0x92;
inline constexpr std::size_t kAreaGlobalLockCellOffset = 0x08;
static_assert(kAreaGlobalLockOffset + kGlobalLockCellDisplacement == kAreaGlobalLockCellOffset);
static_assert(kAreaGlobalLockCellOffset + kGlobalLockCellSize <= 0x62);

// What the structure says, for traces, dumps and tests.
struct FsSemState {
  uint16_t size = 0;
  pid_t owner = 0;          // 0 when free
  uint16_t count = 0;
  uint16_t takeover = 0;    // 1 when the owner took the lock over from a dead holder
  pid_t dead_pid = 0;
};

// Free-function forms: the Linux implementation, called directly on hot paths.
// `sem` is the address of the 14-byte structure; results are those of sem_status.h.

// Sets up the mutex cell and the structure as a free lock (size 14, all else 0). For memory
// no process uses yet, typically a region shared area being built. kSemInvalidParameter when
// sem is null or not 2 modulo 8; otherwise kSemOk, or the pthread error number when the
// mutex cannot be set up.
uint16_t global_lock_init(void* sem);

// Requests the lock, waiting up to timeout_ms (-1 for ever, 0 test only).
//   kSemOk: held, count raised by one. A request that finds the holder died holding it
//     makes the mutex consistent and answers kSemOk too, with count 1, takeover 1 and the
//     dead pid recorded.
//   kSemTimeout: held by someone else throughout.
//   kSemInvalidParameter: null or misplaced sem, size field not 14, timeout below -1.
//   kSemTooManyRequests: the caller holds it 65535 times already.
// During exit processing (global_lock_begin_exit_processing) a request by the owner sets
// the count to 1, so that the clear that follows releases the lock completely.
inline uint16_t fs_ram_sem_request(void* sem, int32_t timeout_ms);

// Releases one level of the caller's hold; the last level frees the lock.
//   kSemOk; kSemNotOwner when the calling thread does not hold it (nothing changes);
//   kSemInvalidParameter as for a request.
inline uint16_t fs_ram_sem_clear(void* sem);

// Reads the structure (relaxed: a snapshot for display, not a synchronisation).
FsSemState fs_ram_sem_state(const void* sem);

// Marks the process as running its exit routines (see fs_ram_sem_request); from then on
// until the process ends.
void global_lock_begin_exit_processing();

// The service as an interface, so that tests can substitute a fault-injecting one.
class GlobalLockService {
 public:
  virtual ~GlobalLockService() = default;
  // Each entry has the contract of the free function of the same name above.
  virtual uint16_t init(void* sem) = 0;
  virtual uint16_t request(void* sem, int32_t timeout_ms) = 0;
  virtual uint16_t clear(void* sem) = 0;
  virtual FsSemState state(const void* sem) = 0;
};

// The service in use: the Linux implementation unless a substitute was installed.
GlobalLockService& global_lock_service();

// Installs a substitute (nullptr restores the Linux implementation); returns the previous one.
// Not thread-safe: install before the threads that use the service start.
GlobalLockService* set_global_lock_service(GlobalLockService* service);

// --- Implementation -------------------------------------------------------------------------
// The uncontended request and its clear are inline, so that a caller (an API forwarding entry)
// pays little more than the bare mutex; everything else is out of line.

namespace lock_detail {

// The mutex and the identity of the thread that holds it, which the structure's pid alone
// cannot give (threads of one process share it).
struct LockCell {
  pthread_mutex_t mutex;
  std::atomic<uint64_t> owner_thread;  // the holder's thread pointer; 0 when free
};
static_assert(sizeof(LockCell) <= kGlobalLockCellSize);
static_assert(alignof(LockCell) <= 8);

// This process's pid (getpid() is a system call in this C library); 0 until set up, then
// refreshed in a forked child.
extern std::atomic<uint32_t> process_pid;

// Out of line and marked cold, so that the inline paths keep no more than they need.
[[gnu::cold]] uint16_t request_slow(void* sem, int32_t timeout_ms);
uint16_t request_locked(void* sem, int rc);  // after pthread_mutex_lock answered rc != 0
// After pthread_mutex_trylock answered rc != 0: waits for ever when busy, then as
// request_locked.
[[gnu::cold]] uint16_t request_contended(void* sem, int rc);
[[gnu::cold]] uint16_t clear_slow(void* sem);

// The calling thread among the live threads of this process: its thread pointer (what
// pthread_self() answers here), read without a call.
inline uint64_t self_thread() { return reinterpret_cast<uint64_t>(__builtin_thread_pointer()); }

inline bool well_placed(const void* sem) { return (reinterpret_cast<uintptr_t>(sem) & 7) == 2; }

template <typename T>
inline std::atomic_ref<T> field(void* sem, std::size_t offset) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(static_cast<unsigned char*>(sem) + offset));
}

inline LockCell* cell_of(void* sem) {
  return reinterpret_cast<LockCell*>(static_cast<unsigned char*>(sem) + kGlobalLockCellDisplacement);
}

// Count, takeover flag and dead pid fill the structure's last 8 bytes, which lie 8-aligned
// (+6 of an address 2 modulo 8), so one store writes them (little-endian).
inline uint64_t tail(uint16_t count, uint16_t takeover, uint32_t dead_pid) {
  return uint64_t{count} | uint64_t{takeover} << 16 | uint64_t{dead_pid} << 32;
}

inline void take(void* sem, LockCell* cell, uint32_t pid, uint64_t tail_value) {
  cell->owner_thread.store(self_thread(), std::memory_order_relaxed);
  ram_hold_wakes(&cell->owner_thread);
  field<uint32_t>(sem, kFsSemOwnerOffset).store(pid, std::memory_order_relaxed);
  field<uint64_t>(sem, kFsSemCountOffset).store(tail_value, std::memory_order_relaxed);
}

// Marks the structure free before the mutex is given up, so that nobody who gets the mutex
// next sees this process still named as owner.
inline void give_up(void* sem, LockCell* cell) {
  field<uint64_t>(sem, kFsSemCountOffset).store(0, std::memory_order_relaxed);
  field<uint32_t>(sem, kFsSemOwnerOffset).store(0, std::memory_order_relaxed);
  cell->owner_thread.store(0, std::memory_order_relaxed);
}

}  // namespace lock_detail

inline uint16_t fs_ram_sem_request(void* sem, int32_t timeout_ms) {
  using namespace lock_detail;
  // Tests combined without short-circuits, for fewer branches; loads from sem are safe once
  // it is well placed (so not null).
  if ((((reinterpret_cast<uintptr_t>(sem) & 7) ^ 2) |
       (static_cast<uint32_t>(timeout_ms) - static_cast<uint32_t>(kSemWaitForever))) == 0) {
    LockCell* cell = cell_of(sem);
    uint32_t pid = process_pid.load(std::memory_order_relaxed);
    // A caller that may hold it already goes the slow way, which nests.
    if ((field<uint16_t>(sem, kFsSemSizeOffset).load(std::memory_order_relaxed) == kFsSemSize) &
        (cell->owner_thread.load(std::memory_order_relaxed) != self_thread()) & (pid != 0)) {
      // Uncontended, trylock takes the mutex for less than lock does; busy, the wait follows.
      int rc = pthread_mutex_trylock(&cell->mutex);
      if (rc != 0) [[unlikely]]
        return request_contended(sem, rc);
      take(sem, cell, pid, tail(1, 0, 0));
      return kSemOk;
    }
  }
  return request_slow(sem, timeout_ms);
}

inline uint16_t fs_ram_sem_clear(void* sem) {
  using namespace lock_detail;
  if (well_placed(sem)) {
    LockCell* cell = cell_of(sem);
    if ((field<uint16_t>(sem, kFsSemSizeOffset).load(std::memory_order_relaxed) == kFsSemSize) &
        (cell->owner_thread.load(std::memory_order_relaxed) == self_thread()) &
        (field<uint32_t>(sem, kFsSemOwnerOffset).load(std::memory_order_relaxed) ==
         process_pid.load(std::memory_order_relaxed)) &
        (field<uint16_t>(sem, kFsSemCountOffset).load(std::memory_order_relaxed) == 1)) {
      give_up(sem, cell);
      const int rc = pthread_mutex_unlock(&cell->mutex);
      ram_release_wakes();
      return rc == 0 ? kSemOk : kSemNotOwner;
    }
  }
  return clear_slow(sem);
}

}  // namespace qrv
