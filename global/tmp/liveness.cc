/*
 * Sleeps one bounded slice with the lock given back, so shared blocks can change or vanish before
 * it returns.
 */
#include "global/tmp/liveness.h"

#include "global/lock.h"
#include "global/process_state.h"

namespace qrv {

uint32_t wait_slice(LE32* sem) {
  ProcessState& st = process_state();
  if (sem->b[0] == 0) st.os.sem_set(sem);
  uint32_t rc = unlock_area();
  if (rc != 0) return rc;
  uint32_t wait_rc = static_cast<uint16_t>(st.os.sem_wait(sem, kWaitSliceMs));
  // Taken again even after a timeout; a lock failure outranks the wait's own code.
  rc = lock_area();
  return rc != 0 ? rc : wait_rc;
}

}  // namespace qrv
