/*
 * Grants named resources to one process at a time. A resource exists as an owner block in a hashed
 * table from its first grant until release_owner finds no running waiter to pass it to. Its holder
 * also gets a record in task storage, which granted adds. Requests that may wait join the tail of
 * the owner block's line and sleep in slices; the lock is given back during a slice, so block
 * pointers must be proved valid again afterwards.
 */
#include "global/tmp/enqueue.h"

#include <cstring>

#include "global/chain.h"
#include "global/lock.h"
#include "global/process_state.h"
#include "global/storage.h"
#include "global/tmp/liveness.h"
#include "global/tmp/participants.h"

namespace qrv::tmp {
namespace {

// Adds the name up as big-endian words, the last one filled with zero bytes: 01 02 03 04 05 gives
// 0x01020304 + 0x05000000 = 0x06020304. The sum wraps at 32 bits. The result runs from 1 to
// kTableBuckets, so bucket_head subtracts 1 for the array index.
uint32_t name_bucket(const uint8_t* name, uint32_t length) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; i += 4) {
    uint8_t word[4] = {0, 0, 0, 0};
    std::memcpy(word, name + i, length - i < 4 ? length - i : 4);
    sum += load_be32(word);
  }
  return sum % kTableBuckets + 1;
}

Ptr32<ElementHeader>& bucket_head(RegionArea* area, const uint8_t* name, uint32_t length) {
  return area->enqueue_table->buckets[name_bucket(name, length) - 1];
}

EnqueueOwner* find_owner(RegionArea* area, const uint8_t* name, uint32_t length) {
  for (ElementHeader* e = bucket_head(area, name, length).get(); e != nullptr; e = e->link.get()) {
    auto* o = reinterpret_cast<EnqueueOwner*>(e);
    // Lengths are compared first, so a name that is a prefix of another does not match.
    if (o->name_length == length && std::memcmp(o->name, name, length) == 0) return o;
  }
  return nullptr;
}

// The caller's record of a resource it holds: the one for `o`, or the element at `element`.
EnqueueRecord* find_record(GlobalRequestBlock* owner_block, const EnqueueOwner* o, const void* element = nullptr) {
  EnqueueRecord* found = nullptr;
  task_for_each(owner_block, [&](TaskStorage* b) {
    if (found != nullptr || b->header.type != kTypeEnqueueRecord) return;
    auto* r = reinterpret_cast<EnqueueRecord*>(&b->header);
    // A given element address is only compared, so a request's pointer is not followed until it
    // has proved to be one of the caller's own records.
    if (element != nullptr ? r == element : r->owner.get() == o) found = r;
  });
  return found;
}

void free_record(GlobalRequestBlock* owner_block, EnqueueRecord* r) {
  task_free(owner_block, reinterpret_cast<uint8_t*>(r) + sizeof(ElementHeader));
}

bool add_record(EnqueueOwner* o, uint8_t mode) {
  void* data = task_get(sizeof(EnqueueRecord) - sizeof(ElementHeader), kTypeEnqueueRecord);
  if (data == nullptr) return false;
  auto* r = reinterpret_cast<EnqueueRecord*>(task_header(data));
  std::memset(data, 0, sizeof(EnqueueRecord) - sizeof(ElementHeader));
  r->owner.set(o);
  r->mode = mode;
  return true;
}

// Hands the resource to its first waiter (posted), or frees it when none waits.
void release_owner(RegionArea* area, EnqueueOwner* o) {
  // Waiters whose process no longer runs are dropped and the next one is tried. Afterwards the
  // block has a new owner or is gone, so callers look it up again unless they know that a waiter
  // took it.
  while (EnqueueWaiter* w = chain_pop_front<4>(o->waiters)) {
    // Copied out first, because the waiter block is released before these values are used.
    LE32* sem = w->sem.get();
    const uint32_t pid = w->pid.get();
    const uint8_t mode = w->mode;
    region_release(area, &w->header);
    Pcb* pcb = pcb_of_semaphore(area, sem);
    if (pcb == nullptr || !pcb_owner_runs(pcb)) continue;
    o->owner.set(sem);
    o->owner_pid.set(pid);
    o->count.set(1);
    o->mode = mode;
    post_semaphore(sem, pid);
    return;
  }
  Ptr32<ElementHeader>& head = bucket_head(area, o->name, o->name_length);
  chain_unlink<4>(head, &o->header);
  region_release(area, &o->header);
}

bool owner_lives(RegionArea* area, const EnqueueOwner* o) {
  Pcb* pcb = pcb_of_semaphore(area, o->owner.get());
  // The process number is compared too, so a control block now used by another process does not
  // pass for the owner.
  return pcb != nullptr && pcb->pid.get() == o->owner_pid.get() && pcb_owner_runs(pcb);
}

// The caller owns the resource now: its record goes to its task storage (none: given back).
void granted(RegionArea* area, EnqueueOwner* o, uint8_t mode, TmpRequest* request) {
  if (!add_record(o, mode)) {
    release_owner(area, o);
    request->result = kTmpNoStorage;
    return;
  }
  request->entry = o;
  request->result = kTmpDone;
}

// Waits until the resource is handed over; an owner that died hands it on. True when the
// request is answered: granted, or (serving form) 19 with the waiter at +0x10 when
// participant work arrived for the caller, the waiter staying in line. False when the
// waiter block left the line without the resource (taken for a dead process's): the caller
// asks again from the start.
bool wait_in_line(RegionArea* area, Pcb* pcb, const uint8_t* name, uint32_t length, EnqueueOwner* o,
                  EnqueueWaiter* w, TmpRequest* request) {
  LE32* own = &pcb->wait_sem;
  // Read now, because a hand-over releases the waiter block before this process wakes.
  const uint8_t mode = w->mode;
  for (;;) {
    if (request->operation == kOpEnqUowServe && participant_copy_waiting(pcb)) {
      request->extension = w;
      request->result = kTmpAnswersDue;
      return true;
    }
    wait_slice(own);
    // The block may have been released during the slice. The look-up by name shows whether it
    // still exists before it is read.
    EnqueueOwner* now = find_owner(area, name, length);
    if (now == o && o->owner.get() == own) {
      granted(area, o, mode, request);
      return true;
    }
    if (now != o || !chain_contains<4>(o->waiters, w)) return false;
    // This process's waiter is still in line, so the release may hand the resource straight to it.
    // If an earlier waiter gets it, the loop waits on.
    if (!owner_lives(area, o)) release_owner(area, o);
    if (o->owner.get() == own) {
      granted(area, o, mode, request);
      return true;
    }
  }
}

}  // namespace

void enqueue_service(RegionArea* area, TmpRequest* request) {
  const uint8_t op = request->operation;
  if (op == kOpEnqNothing) {
    request->result = kTmpDone;
    return;
  }
  ProcessState& st = process_state();
  GlobalRequestBlock* rb = st.requester();
  Pcb* pcb = rb->pcb;
  if (pcb == nullptr || area->enqueue_table.get() == nullptr) {
    request->result = kTmpInvalidOperation;
    return;
  }
  LE32* own = &pcb->wait_sem;
  if (op == kOpDeqRecord) {
    EnqueueRecord* mine = find_record(rb, nullptr, request->entry);
    if (mine == nullptr || mine->owner->owner.get() != own) {
      request->result = kTmpInvalidOperation;
      return;
    }
    EnqueueOwner* o = mine->owner.get();
    free_record(rb, mine);
    // The count is not consulted here: a resource taken three times is given up by one call.
    release_owner(area, o);
    request->result = kTmpDone;
    return;
  }
  const auto* name = static_cast<const uint8_t*>(request->entry);
  const uint32_t length = request->key_class;
  if (name == nullptr || length == 0) {
    request->result = kTmpInvalidOperation;
    return;
  }
  const bool uow = op == kOpEnqUowWait || op == kOpEnqUow || op == kOpDeqUow || op == kOpEnqUowServe;
  const uint8_t mode = uow ? kEnqueueModeUow : kEnqueueModeTask;
  EnqueueOwner* o = find_owner(area, name, length);
  if (op == kOpDeqUow || op == kOpDeqTask) {
    if (o == nullptr || o->owner.get() != own || o->mode != mode) {
      request->result = kTmpModeMismatch;
      return;
    }
    request->entry = o;
    // Nested holds are counted: after three requests the count is 3, two releases bring it to 1,
    // and the third frees the record and passes the resource on.
    if (o->count.get() > 1) {
      o->count.set(o->count.get() - 1);
    } else {
      if (EnqueueRecord* r = find_record(rb, o)) free_record(rb, r);
      release_owner(area, o);
    }
    request->result = kTmpDone;
    return;
  }
  const bool wait = op == kOpEnqUowWait || op == kOpEnqTaskWait || op == kOpEnqUowServe;
  if (op == kOpEnqUowServe && request->extension != nullptr) {
    // Back from serving the participant work: the resource was handed over meanwhile, or
    // the wait goes on in the same place in the line.
    auto* w = static_cast<EnqueueWaiter*>(request->extension);
    request->extension = nullptr;
    // Ownership is tested first, because a hand-over has already released the waiter block. For
    // the same reason the chain must contain the address before w->sem is read.
    if (o != nullptr && o->owner.get() == own) return granted(area, o, mode, request);
    if (o != nullptr && chain_contains<4>(o->waiters, w) && w->sem.get() == own) {
      if (wait_in_line(area, pcb, name, length, o, w, request)) return;
      o = find_owner(area, name, length);
    }
  }
  // Goes round until the request is answered. A dead owner or a lost waiter block leads to a fresh
  // look-up and another round.
  for (;;) {
    if (o == nullptr) {
      o = reinterpret_cast<EnqueueOwner*>(region_get(area, kEnqueueOwnerFixed + length, kTypeEnqueueOwner));
      if (o == nullptr) {
        request->result = kTmpNoStorage;
        return;
      }
      std::memset(reinterpret_cast<uint8_t*>(o) + sizeof(ElementHeader), 0, kEnqueueOwnerFixed - sizeof(ElementHeader));
      std::memcpy(o->name, name, length);
      o->name_length = static_cast<uint8_t>(length);
      o->owner.set(own);
      o->owner_pid.set(st.pid);
      o->count.set(1);
      o->mode = mode;
      chain_append<4>(bucket_head(area, name, length), &o->header);
      return granted(area, o, mode, request);
    }
    if (o->owner.get() == own) {
      // The two modes do not nest in each other: a resource held in one is refused to the same
      // owner in the other.
      if (o->mode != mode) {
        request->result = kTmpModeMismatch;
        return;
      }
      // No second record is added; one record stands for all nested holds.
      o->count.set(o->count.get() + 1);
      request->entry = o;
      request->result = kTmpDone;
      return;
    }
    if (!owner_lives(area, o)) {
      release_owner(area, o);
      o = find_owner(area, name, length);
      continue;
    }
    if (!wait) {
      request->result = kTmpBusy;
      return;
    }
    auto* w = reinterpret_cast<EnqueueWaiter*>(region_get(area, sizeof(EnqueueWaiter), kTypeEnqueueWaiter));
    if (w == nullptr) {
      request->result = kTmpNoStorage;
      return;
    }
    std::memset(reinterpret_cast<uint8_t*>(w) + sizeof(ElementHeader), 0, sizeof(EnqueueWaiter) - sizeof(ElementHeader));
    w->sem.set(own);
    w->pid.set(st.pid);
    w->mode = mode;
    // Joining at the tail keeps the line first come, first served, as release_owner takes from the
    // front.
    chain_append<4>(o->waiters, w);
    if (wait_in_line(area, pcb, name, length, o, w, request)) return;
    o = find_owner(area, name, length);
  }
}

void enqueue_retire(RegionArea* area, const LE32* sem) {
  TableDescriptor* d = area->enqueue_table.get();
  if (d == nullptr) return;
  for (int b = 0; b < kTableBuckets; ++b) {
    for (ElementHeader* e = d->buckets[b].get(); e != nullptr;) {
      auto* o = reinterpret_cast<EnqueueOwner*>(e);
      // The next element is read now, because release_owner may release this block.
      e = e->link.get();
      // Its waiter blocks go.
      for (EnqueueWaiter* w = o->waiters.get(); w != nullptr;) {
        EnqueueWaiter* next = chain_next<4>(w);
        if (w->sem.get() == sem) {
          chain_unlink<4>(o->waiters, w);
          region_release(area, &w->header);
        }
        w = next;
      }
      // The process's own waiters went first, so the resource cannot be handed back to the process
      // that is going.
      if (o->owner.get() == sem) release_owner(area, o);
    }
  }
}

}  // namespace qrv::tmp
