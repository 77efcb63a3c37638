// RAM semaphores: a 4-byte word in memory that may be shared between processes.
// The word is 0 when the semaphore is clear and 1 when it is set. Waiters sleep on the word
// as a shared futex, so a clear from any process that maps the word wakes them.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/ramsem/sem_status.h"

namespace qrv {

// Free-function forms: the Linux implementation, called directly on hot paths.
// Every entry answers kSemInvalidParameter for a null or not 4-byte aligned word and leaves
// the word untouched then.

// Stores 1 in the word. Waiters keep waiting.
uint16_t ram_sem_set(void* word);

// Stores 0 in the word and wakes every process and thread waiting on it.
uint16_t ram_sem_clear(void* word);

// Waits until the word is 0. Returns kSemOk at once when it already is, kSemTimeout when
// timeout_ms passes first (0 only tests), kSemInvalidParameter for a timeout below -1.
// A signal does not shorten the wait; an endless wait re-tests the word at least once a second.
uint16_t ram_sem_wait(void* word, int32_t timeout_ms);

// Takes the semaphore: waits as ram_sem_wait does until the word is 0, then changes it from
// 0 to 1 atomically; retried while another taker wins. Same results as ram_sem_wait.
uint16_t ram_sem_request(void* word, int32_t timeout_ms);

// Whether a waiter's short spin can help: only when the affinity mask holds more than one
// CPU, so another one may run the process that frees what it waits for. Re-read about once a
// second.
bool ram_spinning_helps();

// While a thread holds the region's lock (an FS RAM semaphore), the wake-ups of the
// semaphores it clears wait until it gives the lock up: woken at once, a waiter on this CPU
// would take the CPU only to stop at the held lock, and its release would hand the CPU back
// again. The word itself is cleared at once, and a waiter that missed a held wake (its poster
// died meanwhile) re-tests the word within a slice. Called by the lock: ram_hold_wakes when
// the thread takes it (`owner` the lock's word naming the holding thread, checked at each
// clear), ram_release_wakes after it released it (wakes the held ones). A thread that is to
// wait or sleep while it holds the lock gives the held wakes first (ram_give_held_wakes; the
// waits of this file do).
void ram_hold_wakes(const std::atomic<uint64_t>* owner);
void ram_release_wakes();
void ram_give_held_wakes();

// One pause of a spin loop.
inline void ram_cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The service as an interface, so that tests can substitute a fault-injecting one.
class RamSemService {
 public:
  virtual ~RamSemService() = default;
  // Each entry has the contract of the free function of the same name above.
  virtual uint16_t set(void* word) = 0;
  virtual uint16_t clear(void* word) = 0;
  virtual uint16_t wait(void* word, int32_t timeout_ms) = 0;
  virtual uint16_t request(void* word, int32_t timeout_ms) = 0;
};

// The service in use: the Linux implementation unless a substitute was installed.
RamSemService& ram_sem_service();

// Installs a substitute (nullptr restores the Linux implementation); returns the previous one.
// Not thread-safe: install before the threads that use the service start.
RamSemService* set_ram_sem_service(RamSemService* service);

}  // namespace qrv
