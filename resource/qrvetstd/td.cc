// The transient-data commands: write (with the trigger test), read (consuming the first
// waiting item) and delete. Writers wait for the queue's header lock; a reader meeting it
// answers QBUSY at once.
#include <cstring>

#include "global/records/schedule_request.h"
#include "global/trace.h"
#include "platform/bytes/bytes.h"
#include "resource/qrvetstd/server.h"
#include "task/records/task_services.h"

namespace qrv::tstd {

namespace {

using namespace queues;

// The trigger request of a queue that reached its level: at once for a queue in the plain
// file, at commit for one in the recoverable file (dropped at rollback). A lost trigger
// answers IOERR "NOTRG"; the item stays written.
void trigger(Work& w, const TdQueueEntry* d) {
  if (d == nullptr) return;
  const uint32_t level = d->trigger_level.get();
  if (level < 1 || level > kMaxItem || w.header.item_count() < level) return;
  ScheduleRequest r{};
  std::memcpy(r.transaction, d->transaction_or_system, 4);
  if (d->trigger_terminal_flag == 1) std::memcpy(r.terminal, d->terminal_or_remote, 4);
  r.kind = kScheduleTrigger;
  if (w.file->number == kFileTdRecoverable) {
    TaskServices* ts = w.v->services;
    void* deferred = ts != nullptr ? ts->storage_get(kScheduleRequestLength, kTypeDeferredTrigger)
                                   : nullptr;
    if (deferred == nullptr) {
      w.trace(w.file_switch(), 0x69, kKindError, "NOTRG   ");
      return w.io_error("NOTRG");
    }
    std::memcpy(deferred, &r, kScheduleRequestLength);
    uint8_t t[8];
    store_be32(t, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(deferred)));
    std::memcpy(t + 4, r.transaction, 4);
    w.trace(w.file_switch(), 0x68, kKindEvent, t);
    return;
  }
  w.trace_label(w.file_switch(), 0x6C, kKindEvent, r.transaction, r.terminal);
  const int32_t result = w.anchor != nullptr && w.anchor->kj_schd != nullptr
                             ? w.anchor->kj_schd(&r)
                             : 1;
  w.rc = result;
  if (result != 0) w.io_error("NOTRG");
}

}  // namespace

void td_write(Work& w, const Args& a, const TdQueueEntry* d) {
  if (!a.has(3)) return w.respond(kRespInvreq, kRcodeArgument);
  w.no_suspend = false;
  w.create = true;
  header_read(w);
  if (w.resp() != kRespNormal) return unlock(w);
  // A queue read empty at the highest count starts afresh rather than refusing writes.
  if (w.header.item_count() == kMaxItem && w.header.last_item_read() == kMaxItem) {
    w.header.set_item_count(0);
    w.header.set_last_item_read(0);
  }
  item_write(w);
  if (w.resp() != kRespNormal) return unlock(w);
  header_rewrite(w);
  if (w.resp() == kRespNormal) trigger(w, d);
}

void td_read(Work& w, const Args& a) {
  w.no_suspend = true;
  w.create = false;
  header_read(w);
  if (w.resp() != kRespNormal) return unlock(w);
  bool passed = false;
  bool found = false;
  while (w.header.last_item_read() < w.header.item_count()) {
    const uint16_t next = static_cast<uint16_t>(w.header.last_item_read() + 1);
    w.header.set_last_item_read(next);
    item_read(w, next);
    // A waiting item that is gone (its reader ended between delete and header rewrite)
    // is passed over.
    if (w.resp() == kRespItemerr) {
      w.clear_response();
      passed = true;
      continue;
    }
    found = true;
    break;
  }
  if (!found) {
    if (passed) header_rewrite(w);
    else unlock(w);
    if (w.resp() != kRespIoerr) w.respond(kRespQzero, kRcodeItem);
    return;
  }
  const uint32_t r = w.resp();
  if (r != kRespNormal && r != kRespLengerr) return unlock(w);
  // The item read is consumed (a short area gets its first bytes).
  file_op(w, rfh::kDelete);
  header_rewrite(w);
  if (w.resp() == kRespIoerr) return;
  a.set_be16(3, w.data_length);
  vosk_set_be32(w.eib->eibresp, r);
  w.eib->eibrcode[0] = r == kRespLengerr ? kRcodeLengerr : 0;
}

void td_delete(Work& w) {
  w.no_suspend = false;
  w.create = false;
  header_read(w);
  if (w.resp() != kRespNormal) return unlock(w);
  delete_queue(w, static_cast<uint16_t>(w.header.last_item_read() + 1));
}

}  // namespace qrv::tstd
