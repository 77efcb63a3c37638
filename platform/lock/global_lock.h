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

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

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
uint16_t fs_ram_sem_request(void* sem, int32_t timeout_ms);

// Releases one level of the caller's hold; the last level frees the lock.
//   kSemOk; kSemNotOwner when the calling thread does not hold it (nothing changes);
//   kSemInvalidParameter as for a request.
uint16_t fs_ram_sem_clear(void* sem);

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

}  // namespace qrv
