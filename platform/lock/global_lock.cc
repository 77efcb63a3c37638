// The global lock: a robust, process-shared, recursive pthread mutex, with the 14-byte
// fast-safe semaphore structure beside it as the mirror of owner and nesting count.
#include "platform/lock/global_lock.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/clock/clock.h"

namespace qrv {
namespace {

// The mutex and the identity of the thread that holds it, which the structure's pid alone
// cannot give (threads of one process share it).
struct LockCell {
  pthread_mutex_t mutex;
  std::atomic<uint64_t> owner_thread;  // pthread_self() of the holder, 0 when free
};
static_assert(sizeof(LockCell) <= kGlobalLockCellSize);
static_assert(alignof(LockCell) <= 8);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

std::atomic<bool> exit_processing{false};

// The structure lies at 2 modulo 8, so every field is naturally aligned and the cell is 8-aligned.
bool well_placed(const void* sem) {
  return sem != nullptr && (reinterpret_cast<uintptr_t>(sem) & 7) == 2;
}

template <typename T>
std::atomic_ref<T> field(void* sem, std::size_t offset) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(static_cast<unsigned char*>(sem) + offset));
}

template <typename T>
T load(const void* sem, std::size_t offset) {
  return field<T>(const_cast<void*>(sem), offset).load(std::memory_order_relaxed);
}

template <typename T>
void store(void* sem, std::size_t offset, T value) {
  field<T>(sem, offset).store(value, std::memory_order_relaxed);
}

LockCell* cell_of(void* sem) {
  return reinterpret_cast<LockCell*>(static_cast<unsigned char*>(sem) + kGlobalLockCellDisplacement);
}

uint64_t self_thread() { return static_cast<uint64_t>(pthread_self()); }

bool held_by_caller(void* sem, LockCell* cell) {
  return load<uint32_t>(sem, kFsSemOwnerOffset) == current_pid() &&
         cell->owner_thread.load(std::memory_order_relaxed) == self_thread();
}

bool usable(void* sem, int32_t timeout_ms) {
  return well_placed(sem) && load<uint16_t>(sem, kFsSemSizeOffset) == kFsSemSize &&
         timeout_ms >= kSemWaitForever;
}

int lock_mutex(pthread_mutex_t* m, int32_t timeout_ms) {
  if (timeout_ms == kSemWaitForever) return pthread_mutex_lock(m);
  if (timeout_ms == 0) return pthread_mutex_trylock(m);
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += timeout_ms / 1000;
  until.tv_nsec += long{timeout_ms % 1000} * 1'000'000;
  if (until.tv_nsec >= 1'000'000'000) {
    until.tv_nsec -= 1'000'000'000;
    until.tv_sec += 1;
  }
  return pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &until);
}

class LinuxGlobalLock final : public GlobalLockService {
 public:
  uint16_t init(void* sem) override { return global_lock_init(sem); }
  uint16_t request(void* sem, int32_t timeout_ms) override {
    return fs_ram_sem_request(sem, timeout_ms);
  }
  uint16_t clear(void* sem) override { return fs_ram_sem_clear(sem); }
  FsSemState state(const void* sem) override { return fs_ram_sem_state(sem); }
};

LinuxGlobalLock linux_global_lock;
std::atomic<GlobalLockService*> current_service{&linux_global_lock};

}  // namespace

uint16_t global_lock_init(void* sem) {
  if (!well_placed(sem)) return kSemInvalidParameter;
  LockCell* cell = cell_of(sem);
  std::memset(static_cast<void*>(cell), 0, sizeof *cell);
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) return static_cast<uint16_t>(rc);
  rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (rc == 0) rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(&cell->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) return static_cast<uint16_t>(rc);
  new (&cell->owner_thread) std::atomic<uint64_t>(0);
  std::memset(sem, 0, kFsSemSize);
  store<uint16_t>(sem, kFsSemSizeOffset, kFsSemSize);
  return kSemOk;
}

uint16_t fs_ram_sem_request(void* sem, int32_t timeout_ms) {
  if (!usable(sem, timeout_ms)) return kSemInvalidParameter;
  LockCell* cell = cell_of(sem);
  if (held_by_caller(sem, cell)) {
    // A nested request never touches the mutex: the structure's count is the nesting.
    if (exit_processing.load(std::memory_order_relaxed)) {
      store<uint16_t>(sem, kFsSemCountOffset, 1);
      return kSemOk;
    }
    uint16_t count = load<uint16_t>(sem, kFsSemCountOffset);
    if (count == kFsSemMaxCount) return kSemTooManyRequests;
    store<uint16_t>(sem, kFsSemCountOffset, static_cast<uint16_t>(count + 1));
    return kSemOk;
  }
  int rc = lock_mutex(&cell->mutex, timeout_ms);
  uint16_t takeover = 0;
  uint32_t dead_pid = 0;
  if (rc == EOWNERDEAD) {
    // The holder died with the lock: the structure still names it.
    pthread_mutex_consistent(&cell->mutex);
    takeover = 1;
    dead_pid = load<uint32_t>(sem, kFsSemOwnerOffset);
  } else if (rc == EBUSY || rc == ETIMEDOUT) {
    return kSemTimeout;
  } else if (rc != 0) {
    return kSemInvalidParameter;
  }
  cell->owner_thread.store(self_thread(), std::memory_order_relaxed);
  store<uint32_t>(sem, kFsSemOwnerOffset, current_pid());
  store<uint16_t>(sem, kFsSemCountOffset, 1);
  store<uint16_t>(sem, kFsSemTakeoverOffset, takeover);
  store<uint32_t>(sem, kFsSemDeadPidOffset, dead_pid);
  return kSemOk;
}

uint16_t fs_ram_sem_clear(void* sem) {
  if (!usable(sem, 0)) return kSemInvalidParameter;
  LockCell* cell = cell_of(sem);
  if (!held_by_caller(sem, cell)) return kSemNotOwner;
  uint16_t count = load<uint16_t>(sem, kFsSemCountOffset);
  if (count > 1) {
    store<uint16_t>(sem, kFsSemCountOffset, static_cast<uint16_t>(count - 1));
    return kSemOk;
  }
  // Free: the structure says so before the mutex is given up, so that nobody who gets the
  // mutex next sees this process still named as owner.
  store<uint32_t>(sem, kFsSemDeadPidOffset, 0);
  store<uint16_t>(sem, kFsSemTakeoverOffset, 0);
  store<uint16_t>(sem, kFsSemCountOffset, 0);
  store<uint32_t>(sem, kFsSemOwnerOffset, 0);
  cell->owner_thread.store(0, std::memory_order_relaxed);
  if (pthread_mutex_unlock(&cell->mutex) != 0) return kSemNotOwner;
  return kSemOk;
}

FsSemState fs_ram_sem_state(const void* sem) {
  FsSemState s;
  if (!well_placed(sem)) return s;
  s.size = load<uint16_t>(sem, kFsSemSizeOffset);
  s.owner = static_cast<pid_t>(load<uint32_t>(sem, kFsSemOwnerOffset));
  s.count = load<uint16_t>(sem, kFsSemCountOffset);
  s.takeover = load<uint16_t>(sem, kFsSemTakeoverOffset);
  s.dead_pid = static_cast<pid_t>(load<uint32_t>(sem, kFsSemDeadPidOffset));
  return s;
}

void global_lock_begin_exit_processing() { exit_processing.store(true, std::memory_order_relaxed); }

GlobalLockService& global_lock_service() { return *current_service.load(std::memory_order_acquire); }

GlobalLockService* set_global_lock_service(GlobalLockService* service) {
  return current_service.exchange(service ? service : &linux_global_lock,
                                  std::memory_order_acq_rel);
}

}  // namespace qrv
