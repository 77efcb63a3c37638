// The global lock: a robust, process-shared, recursive pthread mutex, with the 14-byte
// fast-safe semaphore structure beside it as the mirror of owner and nesting count.
// The uncontended paths are inline in the header; this file holds the rest.
#include "platform/lock/global_lock.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/ramsem/ramsem.h"

namespace qrv {
namespace lock_detail {

std::atomic<uint32_t> process_pid{0};

namespace {

// How long a contended request tries again before it waits on the mutex.
constexpr int64_t kContendedSpinNs = 4'000;


static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert((2 + kFsSemCountOffset) % 8 == 0 && kFsSemCountOffset + 8 == kFsSemSize);

std::atomic<bool> exit_processing{false};

void refresh_pid() {
  process_pid.store(static_cast<uint32_t>(getpid()), std::memory_order_relaxed);
}

struct PidInit {
  PidInit() {
    refresh_pid();
    pthread_atfork(nullptr, nullptr, refresh_pid);
  }
} pid_init;

uint32_t self_pid() {
  // A static initialiser elsewhere may take the lock before ours has run.
  if (process_pid.load(std::memory_order_relaxed) == 0) refresh_pid();
  return process_pid.load(std::memory_order_relaxed);
}

template <typename T>
T load(const void* sem, std::size_t offset) {
  return field<T>(const_cast<void*>(sem), offset).load(std::memory_order_relaxed);
}

template <typename T>
void store(void* sem, std::size_t offset, T value) {
  field<T>(sem, offset).store(value, std::memory_order_relaxed);
}

bool held_by_caller(void* sem, LockCell* cell) {
  return cell->owner_thread.load(std::memory_order_relaxed) == self_thread() &&
         load<uint32_t>(sem, kFsSemOwnerOffset) == self_pid();
}

// held_by_caller, confirmed by the mutex: a thread of this process that ended holding the
// lock may have left its thread pointer to a new thread, which must take the lock over
// rather than nest. The mutex records its holder's thread id. (Asked of the kernel: this
// path is rare, and thread-local storage of a loaded module upsets the leak checker.)
bool surely_held_by_caller(void* sem, LockCell* cell) {
  return held_by_caller(sem, cell) && cell->mutex.__data.__owner == gettid();
}

bool usable(void* sem) {
  return sem != nullptr && well_placed(sem) && load<uint16_t>(sem, kFsSemSizeOffset) == kFsSemSize;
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

}  // namespace

uint16_t request_locked(void* sem, int rc) {
  LockCell* cell = cell_of(sem);
  if (rc == EOWNERDEAD) {
    // The holder died with the lock: the structure still names it.
    pthread_mutex_consistent(&cell->mutex);
    take(sem, cell, self_pid(), tail(1, 1, load<uint32_t>(sem, kFsSemOwnerOffset)));
    return kSemOk;
  }
  if (rc == 0) {
    take(sem, cell, self_pid(), tail(1, 0, 0));
    return kSemOk;
  }
  if (rc == EBUSY || rc == ETIMEDOUT) return kSemTimeout;
  return kSemInvalidParameter;
}

uint16_t request_contended(void* sem, int rc) {
  pthread_mutex_t* m = &cell_of(sem)->mutex;
  // A robust mutex never spins: a holder on another CPU gives the lock back within a few
  // microseconds, far sooner than a sleep and wake. So try again for that long first,
  // reading the owner word and trying the mutex only once it looks free.
  if (rc == EBUSY && ram_spinning_helps()) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    const int64_t until = int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec + kContendedSpinNs;
    int64_t now = 0;
    do {
      for (int i = 0; i < 16 && load<uint32_t>(sem, kFsSemOwnerOffset) != 0; ++i) ram_cpu_relax();
      if (load<uint32_t>(sem, kFsSemOwnerOffset) == 0 && (rc = pthread_mutex_trylock(m)) != EBUSY) {
        return request_locked(sem, rc);
      }
      clock_gettime(CLOCK_MONOTONIC, &t);
      now = int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
    } while (now < until);
  }
  if (rc == EBUSY) {
    ram_give_held_wakes();  // a second lock, awaited while one is held
    rc = pthread_mutex_lock(m);
  }
  return request_locked(sem, rc);
}

uint16_t request_slow(void* sem, int32_t timeout_ms) {
  if (!usable(sem) || timeout_ms < kSemWaitForever) return kSemInvalidParameter;
  LockCell* cell = cell_of(sem);
  if (surely_held_by_caller(sem, cell)) {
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
  if (timeout_ms != 0) ram_give_held_wakes();
  return request_locked(sem, lock_mutex(&cell->mutex, timeout_ms));
}

uint16_t clear_slow(void* sem) {
  if (!usable(sem)) return kSemInvalidParameter;
  LockCell* cell = cell_of(sem);
  if (!held_by_caller(sem, cell)) return kSemNotOwner;
  uint16_t count = load<uint16_t>(sem, kFsSemCountOffset);
  if (count > 1) {
    store<uint16_t>(sem, kFsSemCountOffset, static_cast<uint16_t>(count - 1));
    return kSemOk;
  }
  give_up(sem, cell);
  const int rc = pthread_mutex_unlock(&cell->mutex);
  ram_release_wakes();
  return rc == 0 ? kSemOk : kSemNotOwner;
}

void begin_exit_processing() { exit_processing.store(true, std::memory_order_relaxed); }

}  // namespace lock_detail

namespace {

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
  using namespace lock_detail;
  if (sem == nullptr || !well_placed(sem)) return kSemInvalidParameter;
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
  field<uint16_t>(sem, kFsSemSizeOffset).store(kFsSemSize, std::memory_order_relaxed);
  self_pid();
  return kSemOk;
}

FsSemState fs_ram_sem_state(const void* sem) {
  using namespace lock_detail;
  FsSemState s;
  if (sem == nullptr || !well_placed(sem)) return s;
  s.size = load<uint16_t>(sem, kFsSemSizeOffset);
  s.owner = static_cast<pid_t>(load<uint32_t>(sem, kFsSemOwnerOffset));
  s.count = load<uint16_t>(sem, kFsSemCountOffset);
  s.takeover = load<uint16_t>(sem, kFsSemTakeoverOffset);
  s.dead_pid = static_cast<pid_t>(load<uint32_t>(sem, kFsSemDeadPidOffset));
  return s;
}

void global_lock_begin_exit_processing() { lock_detail::begin_exit_processing(); }

GlobalLockService& global_lock_service() { return *current_service.load(std::memory_order_acquire); }

GlobalLockService* set_global_lock_service(GlobalLockService* service) {
  return current_service.exchange(service ? service : &linux_global_lock,
                                  std::memory_order_acq_rel);
}

}  // namespace qrv
