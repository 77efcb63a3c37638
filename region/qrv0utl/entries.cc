// The entries of the API forwarding library. Each forwarding entry hands the caller's
// arguments to the platform service and returns its result code unchanged.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/clock/clock.h"
#include "platform/common/export.h"
#include "platform/lock/global_lock.h"
#include "platform/process/process.h"
#include "platform/ramsem/ramsem.h"
#include "platform/segment/segment.h"
#include "platform/video/video.h"
#include "region/qrv0utl/exit_list.h"
#include "region/qrv0utl/process_calls.h"
#include "global/calls/qrv0utl.h"
#include "region/qrv0utl/wbt_video.h"

using namespace qrv;
using namespace qrv::utl;

namespace {

// The fast-safe semaphore QRV0EX16 guards (the last one handed over).
void* guarded_semaphore = nullptr;
// Serialises WBTVIDEO calls, which share the one mode block below and may change it.
std::mutex video_mu;
VideoMode video_mode{};  // the library's mode block: zero at load, then as queries leave it

// The memory comes zero-filled; null means the allocation failed, which both allocation entries
// turn into kUtlNotEnoughMemory.
void* zeroed(size_t size) { return std::calloc(1, size); }

// Releases the guarded lock if this process still holds it, at any nesting count.
void release_guarded_lock(uint16_t) {
  // Null until QRV0EX16 has handed a semaphore over; there is then nothing to release.
  if (guarded_semaphore != nullptr) {
    // The timeout of 0 keeps a process that is ending from waiting for the lock. run_exit_list has
    // already marked exit processing, and without that mark the clear below would not undo a
    // nested hold completely.
    fs_ram_sem_request(guarded_semaphore, 0);
    fs_ram_sem_clear(guarded_semaphore);
  }
  // This call only answers 0 and comes back, so the next routine runs when this one returns to the
  // loop in run_exit_list.
  exit_list(kExitListDone, nullptr);
}

}  // namespace

QRV_EXPORT int32_t dos_get_pid(PidInfo* info) QRV_SYMBOL("__DOSGETPID");
int32_t dos_get_pid(PidInfo* info) {
  if (info == nullptr) return kUtlInvalidParameter;
  info->pid = current_pid();
  info->tid = current_tid();
  info->parent_pid = parent_pid();
  return kUtlOk;
}

QRV_EXPORT int32_t dos_sem_clear(void* sem) QRV_SYMBOL("__DOSSEMCLEAR");
// Plain RAM semaphores and the fast-safe ones further down go to different platform routines, so a
// semaphore has to stay with one family of calls.
int32_t dos_sem_clear(void* sem) { return ram_sem_clear(sem); }

QRV_EXPORT int32_t dos_sem_set(void* sem) QRV_SYMBOL("__DOSSEMSET");
int32_t dos_sem_set(void* sem) { return ram_sem_set(sem); }

QRV_EXPORT int32_t dos_sem_wait(void* sem, int32_t timeout_ms) QRV_SYMBOL("__DOSSEMWAIT");
// The signed timeout is passed on as given, with no range check here; the two request entries do
// the same.
int32_t dos_sem_wait(void* sem, int32_t timeout_ms) { return ram_sem_wait(sem, timeout_ms); }

QRV_EXPORT int32_t dos_sem_request(void* sem, int32_t timeout_ms) QRV_SYMBOL("__DOSSEMREQUEST");
int32_t dos_sem_request(void* sem, int32_t timeout_ms) {
  return ram_sem_request(sem, timeout_ms);
}

QRV_EXPORT int32_t dos_fs_ram_sem_request(void* sem, int32_t timeout_ms)
    QRV_SYMBOL("__DOSFSRAMSEMREQUEST");
int32_t dos_fs_ram_sem_request(void* sem, int32_t timeout_ms) {
  return fs_ram_sem_request(sem, timeout_ms);
}

QRV_EXPORT int32_t dos_fs_ram_sem_clear(void* sem) QRV_SYMBOL("__DOSFSRAMSEMCLEAR");
int32_t dos_fs_ram_sem_clear(void* sem) { return fs_ram_sem_clear(sem); }

QRV_EXPORT int32_t dos_sleep(uint32_t ms) QRV_SYMBOL("__DOSSLEEP");
int32_t dos_sleep(uint32_t ms) {
  // Done before the sleep and not after it, since wakes still held back would otherwise be delayed
  // by the whole of ms.
  ram_give_held_wakes();
  default_clock().sleep_ms(ms);
  return kUtlOk;
}

QRV_EXPORT int32_t dos_get_seg(uint32_t key, void** address) QRV_SYMBOL("__DOSGETSEG");
int32_t dos_get_seg(uint32_t key, void** address) {
  if (address == nullptr) return kUtlInvalidParameter;
  Segment seg;
  std::string error;
  uint16_t rc = segment_service().attach(key, &seg, &error);
  // On failure the service's code is returned as it came and *address keeps its old value, so the
  // caller must test the result first.
  if (rc != kSegOk) {
    // The caller only sees the code; the reason goes where the process's errors go.
    if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
    return rc;
  }
  *address = seg.base;
  return kUtlOk;
}

QRV_EXPORT int32_t dos_alloc_seg(uint16_t size, void** address, uint16_t flags)
    QRV_SYMBOL("__DOSALLOCSEG");
int32_t dos_alloc_seg(uint16_t size, void** address, uint16_t /*flags*/) {
  if (address == nullptr) return kUtlInvalidParameter;
  // A 16-bit size cannot express 65536, so 0 stands for it: size 0 gives 65536 bytes and size 1
  // gives a single byte.
  void* p = zeroed(size == 0 ? 65536u : size);
  if (p == nullptr) return kUtlNotEnoughMemory;
  *address = p;
  return kUtlOk;
}

QRV_EXPORT int32_t dos_alloc_huge(uint16_t segments, uint16_t partial, void** address,
                                  uint16_t max_segments, uint16_t flags)
    QRV_SYMBOL("__DOSALLOCHUGE");
int32_t dos_alloc_huge(uint16_t segments, uint16_t partial, void** address,
                       uint16_t /*max_segments*/, uint16_t /*flags*/) {
  if (address == nullptr) return kUtlInvalidParameter;
  // The result is one contiguous block, so ordinary pointer arithmetic reaches all of it: 2
  // segments and a partial of 100 give 131172 bytes. max_segments sets no extra room aside for
  // later growth.
  size_t size = static_cast<size_t>(segments) * 65536u + partial;
  // Zero is refused here, unlike in dos_alloc_seg, because a full 64 KB can be asked for as one
  // segment.
  if (size == 0) return kUtlInvalidParameter;
  void* p = zeroed(size);
  if (p == nullptr) return kUtlNotEnoughMemory;
  *address = p;
  return kUtlOk;
}

// Services with no Linux form here: they answer 1 and touch nothing.
QRV_EXPORT int32_t dos_get_huge_shift(uint16_t* shift) QRV_SYMBOL("__DOSGETHUGESHIFT");
int32_t dos_get_huge_shift(uint16_t*) { return kUtlNotSupported; }

QRV_EXPORT int32_t dos_create_queue(uint16_t* queue, uint16_t priority, const char* name)
    QRV_SYMBOL("__DOSCREATEQUEUE");
int32_t dos_create_queue(uint16_t*, uint16_t, const char*) { return kUtlNotSupported; }

QRV_EXPORT int32_t dos_read_queue(uint16_t queue, uint32_t* request, uint16_t* length,
                                  void** data, uint16_t element, uint8_t wait,
                                  uint8_t* priority, void* sem) QRV_SYMBOL("__DOSREADQUEUE");
// Nothing is stored through the pointers and a wait request does not block, so a caller must look
// at the result before it reads data, length or priority.
int32_t dos_read_queue(uint16_t, uint32_t*, uint16_t*, void**, uint16_t, uint8_t, uint8_t*,
                       void*) {
  return kUtlNotSupported;
}

QRV_EXPORT int32_t dos_set_prty(uint16_t scope, uint16_t priority_class, int16_t delta,
                                uint32_t id) QRV_SYMBOL("__DOSSETPRTY");
int32_t dos_set_prty(uint16_t, uint16_t, int16_t, uint32_t) { return kUtlNotSupported; }

QRV_EXPORT int32_t dos_getinfo_seg(uint16_t* global_sel, uint16_t* local_sel)
    QRV_SYMBOL("__DOSGETINFOSEG");
int32_t dos_getinfo_seg(uint16_t*, uint16_t*) { return kUtlNotSupported; }

QRV_EXPORT int32_t dos_exec_pgm(char* object_name, int16_t object_name_length, uint16_t flags,
                                const char* arguments, const char* environment,
                                ResultCodes* result, const char* program)
    QRV_SYMBOL("__DOSEXECPGM");
int32_t dos_exec_pgm(char* object_name, int16_t object_name_length, uint16_t flags,
                     const char* arguments, const char* /*environment*/, ResultCodes* result,
                     const char* program) {
  // Start and wait entries must share the one default_processes object, or dos_cwait could not
  // find a child that was started here. The caller's environment block is not passed on.
  return exec_pgm(default_processes(), object_name, object_name_length, flags, arguments,
                  result, program);
}

QRV_EXPORT int32_t dos_cwait(uint16_t scope, uint16_t wait, ResultCodes* result,
                             uint32_t* pid_out, uint32_t pid) QRV_SYMBOL("__DOSCWAIT");
int32_t dos_cwait(uint16_t scope, uint16_t wait, ResultCodes* result, uint32_t* pid_out,
                  uint32_t pid) {
  return cwait(default_processes(), scope, wait, result, pid_out, pid);
}

QRV_EXPORT int32_t dos_start_session(const StartData* data, uint16_t* session_id,
                                     uint32_t* pid) QRV_SYMBOL("__DOSSTARTSESSION");
int32_t dos_start_session(const StartData* data, uint16_t* session_id, uint32_t* pid) {
  // Both output pointers may be null; they are filled only once the session has started.
  return start_session(default_processes(), data, session_id, pid);
}

QRV_EXPORT int32_t dos_exit_list(uint16_t function, ExitRoutine routine)
    QRV_SYMBOL("__DOSEXITLIST");
int32_t dos_exit_list(uint16_t function, ExitRoutine routine) {
  // Removal compares pointers, so it needs the very routine that was added; ExitGuard::disarm
  // passes the one QRV0EX16 returned to it.
  return exit_list(function, routine);
}

// Hard-error and exception pop-ups do not exist here.
QRV_EXPORT int32_t dos_error(uint16_t flags) QRV_SYMBOL("__DOSERROR");
// The flags are ignored and the answer is success, so the call made by ExitGuard::arm has no
// effect beyond its result.
int32_t dos_error(uint16_t) { return kUtlOk; }

QRV_EXPORT ExitRoutine QRV0EX16(void* fs_sem);
ExitRoutine QRV0EX16(void* fs_sem) {
  // Stored before the routine is added, so the routine never runs without its semaphore. A later
  // call replaces the value while the list still holds the routine once: after calls with A and
  // then B, the exit releases B alone.
  guarded_semaphore = fs_sem;
  exit_list(kExitListAdd, release_guarded_lock);
  // The caller keeps this pointer to take the routine off the list again before a normal end.
  return release_guarded_lock;
}

QRV_EXPORT void WBTVIDEO(const uint8_t* function, VideoBlock* block);
void WBTVIDEO(const uint8_t* function, VideoBlock* block) {
  // There is no result code to return, so a null argument ends the call with the block untouched.
  if (function == nullptr || block == nullptr) return;
  std::lock_guard<std::mutex> lock(video_mu);
  // The function code arrives by address, but just the one byte is read; video_mode goes in by
  // reference and carries over to the next call.
  wbt_video(default_video(), video_mode, *function, block);
}
