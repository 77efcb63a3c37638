// RAM semaphores: a 4-byte word in memory that may be shared between processes.
// The word is 0 when the semaphore is clear and 1 when it is set. Waiters sleep on the word
// as a shared futex, so a clear from any process that maps the word wakes them.
#pragma once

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
