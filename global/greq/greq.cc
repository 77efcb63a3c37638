/*
 * Serves the requests a process makes through its request block: connecting, binding, handing work
 * between terminal sides and task processes, passing elements to sessions, and disconnecting.
 * greq_service is the entry; it takes the area lock, picks a handler by the requester's class, and
 * unlocks before it calls the error module. Handlers report through rb->response and rb->state,
 * while the integer result carries a lock, unlock or error module code. Work travels as elements
 * on chains in the shared area, and whoever takes an element off a chain must pass it on, put it
 * back or free it. The retiring functions take a departing or dead process out of those chains,
 * wake its partners, and requeue or free what it held.
 */
#include "global/greq/greq.h"

#include <signal.h>

#include <cerrno>
#include <cstring>

#include "global/chain.h"
#include "global/greq/handover.h"
#include "global/lock.h"
#include "global/process_state.h"
#include "global/schd/schedule.h"
#include "global/services.h"
#include "global/storage.h"
#include "global/tmp/enqueue.h"
#include "global/tmp/liveness.h"
#include "global/tmp/participants.h"
#include "global/tmp/sessions.h"
#include "global/tmp/tables.h"
#include "global/tmp/terminals.h"
#include "global/records/tmp_records.h"
#include "global/token.h"
#include "global/trace.h"
#include "platform/codeset/codeset.h"
#include "platform/loader/loader.h"
#include "global/records/schedule_request.h"

namespace qrv {
namespace {

using namespace greq;

// Values of rb->response. greq_service sets 0 before any handler runs, so a handler that returns
// without touching the field reports success.
inline constexpr uint8_t kRespDone = 0;
inline constexpr uint8_t kRespNothing = 1;
inline constexpr uint8_t kRespInvalid = 2;
inline constexpr uint8_t kRespWrongState = 7;
inline constexpr uint8_t kRespNotAttached = 8;
inline constexpr uint8_t kRespScheduled = 10;
inline constexpr uint8_t kRespFirstTask = 11;
inline constexpr uint8_t kRespQuiescing = 12;
inline constexpr uint8_t kRespEnded = 13;
inline constexpr uint8_t kRespNoWork = 14;
inline constexpr uint8_t kRespBindRefused = 16;
inline constexpr uint8_t kRespBoundTerminal = 17;
inline constexpr uint8_t kRespBoundTransaction = 18;
inline constexpr uint8_t kRespBoundNothing = 21;
inline constexpr uint8_t kRespNoProcess = 22;
inline constexpr uint8_t kRespNoStorage = 23;

// Trace points that tell the request traces apart: entry and exit of a call, and three events
// within one.
inline constexpr uint8_t kPointEntry = 0x01;
inline constexpr uint8_t kPointExit = 0x02;
inline constexpr uint8_t kPointConverse = 0x13;
inline constexpr uint8_t kPointPassed = 0x24;
inline constexpr uint8_t kPointDeadTerminal = 0x25;

// States 4 and 5 refuse new work, but state 6 is not included: it is answered separately with
// kRespEnded.
bool quiescing(const RegionArea* a) { return a->region_state == 4 || a->region_state == 5; }

// Hands out the current value and leaves the next one: with the counter at 7 the caller gets 7 and
// 8 is stored. The read and the write are separate steps, so the area lock must be held.
uint32_t take_task_number(RegionArea* area) {
  uint32_t n = area->task_counter.get();
  area->task_counter.set(n + 1);
  return n;
}

// Ties a request block and a PCB to each other and to this process. It resets the response to 0,
// so callers that want another code must set it afterwards.
void common_connect(RegionArea* area, GlobalRequestBlock* rb, Pcb* pcb) {
  ProcessState& st = process_state();
  pcb->pid.set(st.pid);
  pcb->start_time.set(process_state().start_time);
  rb->pid = st.pid;
  // The block goes to the front of this process's own list, from which unlink_block takes it at
  // disconnect.
  if (st.anchor != nullptr) {
    rb->next = st.anchor->blocks;
    st.anchor->blocks = rb;
    st.anchor->session_owner = st.pid;
  }
  // The PCB lies in the shared area and keeps a token for the block, which disconnect drops again
  // before the PCB goes.
  pcb->request_block.set(token_for(rb));
  rb->pcb = pcb;
  rb->task_number = take_task_number(area);
  rb->state = kRequesterIdle;
  rb->response = kRespDone;
}

void header(GlobalRequestBlock* rb) {
  rb->type = kBlockType;
  rb->zero = 0;
  rb->length.set(kBlockLength);
}

// Returns null when the area has no room. The element header is left as region_get wrote it apart
// from the link; the rest is cleared, so binding, partner, pid and chains start at 0.
Pcb* new_pcb(RegionArea* area, uint8_t type) {
  auto* pcb = reinterpret_cast<Pcb*>(region_get(area, kPcbLength, type));
  if (pcb != nullptr) {
    std::memset(reinterpret_cast<uint8_t*>(pcb) + sizeof(ElementHeader), 0, kPcbLength - sizeof(ElementHeader));
    pcb->header.link.clear();
  }
  return pcb;
}

void connect(RegionArea* area, GlobalRequestBlock* rb) {
  header(rb);
  // With subcode 6 the caller brings its own PCB in the block, and nothing is allocated or
  // chained. disconnect leaves that pointer in place, so the same block can connect again.
  if (rb->subcode == 6) {
    if (rb->pcb == nullptr) {
      rb->response = kRespInvalid;
      return;
    }
    common_connect(area, rb, rb->pcb);
    rb->requester_class = kClassRegionProcess;
    return;
  }
  Pcb* pcb = new_pcb(area, kTypeTerminalPcb);
  if (pcb == nullptr) {
    rb->response = kRespNoStorage;
    rb->state = kRequesterNotConnected;
    return;
  }
  // A new terminal PCB starts on the table's chain of blocks not yet installed, where
  // in_terminal_table and release_partners look as well as in the buckets.
  chain_push_front<4>(area->terminal_table->header.link, &pcb->header);
  common_connect(area, rb, pcb);
  rb->requester_class = kClassTerminalSide;
}

}  // namespace

// Moves a terminal side from the PCB it got at connect to a permanently defined one. The owner's
// fields are copied over, the first PCB is freed and the block points to the defined entry. False
// means that nothing was changed.
bool bind_defined_terminal(RegionArea* area, GlobalRequestBlock* rb, TerminalEntry* defined) {
  static const uint8_t kZero8[8] = {};
  Pcb* fresh = rb->pcb;
  if (defined == nullptr || fresh == nullptr || rb->requester_class != kClassTerminalSide ||
      fresh == defined->pcb() || defined->header.type != kTypeTerminalPcb ||
      std::memcmp(defined->permanent, kZero8, 8) == 0) {
    return false;
  }
  // A defined terminal with a running owner is refused. One whose owner has died still has a pid
  // but may be taken over.
  if (defined->pid.get() != 0 && pcb_owner_runs(defined->pcb())) return false;
  defined->pid.set(fresh->pid.get());
  defined->start_time.set(fresh->start_time.get());
  defined->request_block.set(fresh->request_block.get());
  defined->wait_sem.set(fresh->wait_sem.get());
  // The first PCB is freed only after its fields were copied, because the copies read from it.
  region_release_from_chain<4>(area, area->terminal_table->header.link, &fresh->header);
  rb->pcb = defined->pcb();
  return true;
}

namespace {

// Returns false when no storage.
bool connect_task(RegionArea* area, GlobalRequestBlock* rb) {
  header(rb);
  Pcb* pcb = new_pcb(area, kTypeTaskPcb);
  if (pcb == nullptr) {
    rb->response = kRespNoStorage;
    rb->state = kRequesterNotConnected;
    return false;
  }
  // Chained before the wait below, so other processes can already find this PCB while the region
  // is starting.
  chain_push_front<4>(area->task_chain, pcb);
  pcb->state = 2;
  common_connect(area, rb, pcb);
  // Request 14 gives a class for which greq_service refuses each later request with kRespInvalid.
  rb->requester_class = rb->request == 14 ? kClassSingleTransaction : kClassTaskProcess;
  // A new task process is its own partner, which is why release_partners skips the PCB that is
  // leaving.
  pcb->partner.set(pcb);
  // The first task process to arrive moves the region from not started to starting and is told so
  // by its response. One that arrives while the region is starting waits for the state to change.
  if (area->region_state == kStateNotStarted) {
    change_region_state(area, kStateStarting);
    rb->response = kRespFirstTask;
  } else if (area->region_state == kStateStarting) {
    wait_region_state_change(pcb);
  }
  return true;
}

// Both chains use the link at +4, so the PCB must leave the task chain before it joins the bound
// chain.
void move_to_bound(RegionArea* area, Pcb* pcb) {
  chain_unlink<4>(area->task_chain, pcb);
  chain_push_front<4>(area->bound_chain, pcb);
}

void bind(RegionArea* area, GlobalRequestBlock* rb) {
  static const char kZero[4] = {0, 0, 0, 0};
  if (rb->subcode == 4) {
    // Refusal is the default, and each successful branch replaces it. The success code is set
    // after connect_task, since common_connect resets the response; when storage runs out, the
    // code set by connect_task stands.
    rb->response = kRespBindRefused;
    // Four zero bytes ask for no particular terminal. Binding then stays 0, so task_pickup still
    // serves the general queue for this process.
    if (std::memcmp(rb->operand.name, kZero, 4) == 0) {
      if (connect_task(area, rb)) {
        move_to_bound(area, rb->pcb);
        rb->response = kRespBoundNothing;
      }
      return;
    }
    TerminalEntry* t = tmp::terminal_lookup(area, rb->operand.name);
    // connect_task comes last in the condition, so a PCB is allocated only once the terminal has
    // passed the checks.
    if (t != nullptr && t->header.type == kTypeTerminalPcb && t->state == 2 && connect_task(area, rb)) {
      move_to_bound(area, rb->pcb);
      rb->response = kRespBoundTerminal;
      rb->pcb->binding = 1;
      std::memcpy(rb->pcb->name, t->id, 4);
    }
    return;
  }
  if (rb->subcode == 5) {
    rb->response = kRespBindRefused;
    tmp::FunctionTable ft = tmp::function_table(area, kTmpTransactions);
    auto* tx = ft.valid ? reinterpret_cast<TransactionEntry*>(
                              tmp::find(ft.table, reinterpret_cast<const uint8_t*>(rb->operand.name), kKeyClass0))
                        : nullptr;
    // A transaction whose remote field is set cannot be bound. As above, the PCB is made only
    // after the entry was accepted.
    if (tx != nullptr && tx->remote == 0 && connect_task(area, rb)) {
      move_to_bound(area, rb->pcb);
      rb->response = kRespBoundTransaction;
      rb->pcb->binding = 2;
      std::memcpy(rb->pcb->name, tx->id, 4);
    }
    return;
  }
  connect_task(area, rb);
}

void unlink_block(GlobalRequestBlock* rb) {
  ProcessState& st = process_state();
  if (st.anchor == nullptr) return;
  // Walks the address of each link instead of the block, so removing the first block needs no
  // special case. A block that is not on the list is left alone.
  for (GlobalRequestBlock** p = &st.anchor->blocks; *p != nullptr; p = &(*p)->next) {
    if (*p == rb) {
      *p = rb->next;
      rb->next = nullptr;
      return;
    }
  }
}

// A terminal side's block leaves the table (a terminal defined for good stays, with no owner).
void drop_terminal_entry(RegionArea* area, Pcb* pcb) {
  static const uint8_t kZero8[8] = {};
  if (std::memcmp(pcb->permanent, kZero8, 8) == 0) {
    // What is still queued for the terminal (output that came after its last take) goes
    // with its block, and a task that waits for its answer is told.
    while (ElementHeader* e = chain_pop_front<4>(pcb->elements)) region_release(area, e);
    // Must run while the PCB still exists, because partners are recognised by its address.
    release_partners(area, pcb);
    // Comparing addresses matters: the name may find no entry or a different block, and then this
    // PCB is still on the chain of blocks not yet installed.
    if (tmp::terminal_lookup(area, pcb->name) == reinterpret_cast<TerminalEntry*>(pcb)) {
      TmpRequest del{};
      std::memcpy(del.key, pcb->name, 4);
      tmp::terminal_delete(area, &del);
      // When the table does not delete the entry, it stays without an owner, so it no longer
      // points at a process that has gone.
      if (del.result != kTmpDone) {
        pcb->pid.set(0);
        pcb->request_block.set(0);
      }
    } else {
      region_release_from_chain<4>(area, area->terminal_table->header.link, &pcb->header);
    }
  } else {
    pcb->pid.set(0);
    pcb->request_block.set(0);
  }
}

// Whether `pcb` is a block of the terminal table: on its chain of blocks not yet installed
// or in one of its buckets.
bool in_terminal_table(RegionArea* area, const Pcb* pcb) {
  // Only addresses are compared, so `pcb` itself is never read here.
  TableDescriptor* d = area->terminal_table.get();
  if (d == nullptr) return false;
  for (ElementHeader* e = d->header.link.get(); e != nullptr; e = e->link.get()) {
    if (e == &pcb->header) return true;
  }
  for (int b = 0; b < kTableBuckets; ++b) {
    for (ElementHeader* e = d->buckets[b].get(); e != nullptr; e = e->link.get()) {
      if (e == &pcb->header) return true;
    }
  }
  return false;
}

// Whether no process has the pid (a pid that exists may still be another process's).
bool pid_gone(uint32_t pid) { return pid != 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Takes out of `chain` every hand-over that `terminal` sent.
void drop_handovers_of(RegionArea* area, Ptr32<ElementHeader>& chain, const Pcb* terminal) {
  for (ElementHeader* e = chain.get(); e != nullptr;) {
    // The link is read first, since the release may free the element.
    ElementHeader* next = e->link.get();
    if (sender_of(area, e) == terminal) region_release_from_chain<4>(area, chain, e);
    e = next;
  }
}

// Takes the requester out of the region. What happens to its PCB depends on the class: a terminal
// entry is dropped or loses its owner, a region process's PCB is kept without one, and a task's
// PCB is retired and freed.
void disconnect(RegionArea* area, GlobalRequestBlock* rb) {
  Pcb* pcb = rb->pcb;
  if (pcb != nullptr) {
    // The token is read from the PCB, so it has to be dropped before the branches below clear or
    // free that PCB.
    drop_token(pcb->request_block.get());
    if (rb->requester_class == kClassTerminalSide) {
      drop_terminal_entry(area, pcb);
    } else if (rb->requester_class == kClassRegionProcess) {
      pcb->pid.set(0);
      pcb->request_block.set(0);
    } else {
      retire_pcb(area, pcb);
    }
  }
  free_terminal_chain(rb);
  // Only a region process keeps its PCB pointer, which connect needs for subcode 6; for the others
  // it would point to a freed or ownerless PCB.
  rb->pcb = rb->requester_class == kClassRegionProcess ? rb->pcb : nullptr;
  rb->state = kRequesterNotConnected;
  unlink_block(rb);
  if (Pcb* global = area->region_global.get()) post_process(global);
}

// Schedules the transaction an attach names (its name field `nf`) for session `s`; false
// when there was no storage.
bool schedule_attach(RegionArea* area, SessionEntry* s, const uint8_t* nf) {
  auto* e = reinterpret_cast<ScheduleRequest*>(region_get(area, kScheduleRequestLength, kTypeScheduleReady));
  if (e == nullptr) return false;
  std::memset(reinterpret_cast<uint8_t*>(e) + sizeof(ElementHeader), 0, kScheduleRequestLength - sizeof(ElementHeader));
  e->header.link.clear();
  // The name is blank padded to four characters and cut there: a length of 3 leaves one blank, and
  // a length of 6 uses the first 4 bytes.
  std::memset(e->transaction, ' ', 4);
  const uint8_t tp_length = nf[8] < 4 ? nf[8] : 4;
  ebcdic_to_latin1(nf + 9, e->transaction, tp_length);
  std::memcpy(e->passed_terminal, s->id, 4);
  e->kind = kScheduleAttach;
  e->options = kOptionAttach;
  schedule_on_task(area, &e->header);
  return true;
}

// Request 15: an element for a session of the caller's connection.
void pass_element(RegionArea* area, GlobalRequestBlock* rb) {
  auto* connection = reinterpret_cast<TerminalEntry*>(rb->pcb);
  SessionEntry* s = nullptr;
  if (connection != nullptr) {
    for (s = connection->sessions.get(); s != nullptr; s = s->next.get()) {
      if (s->number == rb->target_kind) break;
    }
  }
  if (s == nullptr) {
    rb->response = kRespNoProcess;
    return;
  }
  const auto* data = static_cast<const uint8_t*>(rb->operand.data);
  if (data == nullptr) {
    rb->response = kRespInvalid;
    return;
  }
  // The caller's data must follow directly behind an element header, because the length is read
  // from the 8 bytes before it.
  const auto* source = reinterpret_cast<const ElementHeader*>(data - sizeof(ElementHeader));
  const uint32_t length = source->length.get();
  // Five bytes is the least that can be read here: a 2-byte message length, two more bytes and the
  // name length at +4.
  if (length < sizeof(ElementHeader) + 5) {
    rb->response = kRespInvalid;
    return;
  }
  const uint32_t bytes = length - sizeof(ElementHeader);
  const uint32_t message = load_be16(data);
  const uint8_t name_length = data[4];
  // The message must fit in the element, and the name field in the message. With a name length of
  // 13 the message needs at least 4 + 13 = 17 bytes.
  if (message > bytes || message < 5 || name_length == 0 || 4u + name_length > message) {
    rb->response = kRespInvalid;
    return;
  }
  const uint8_t* nf = data + 4;
  // The test for at least 9 comes first because nf[8], the length of the transaction name, is read
  // next. That name must fit too: a field of 13 bytes has room for 13 - 9 = 4.
  const bool attach = name_length >= 9 && nf[1] == 0x05 && nf[2] == 0x02 && nf[3] == 0xFF;
  if (attach && 9u + nf[8] > name_length) {
    rb->response = kRespInvalid;
    return;
  }
  ElementHeader* copy = region_get(area, length, kTypeHandOver);
  if (copy == nullptr) {
    rb->response = kRespNoStorage;
    return;
  }
  std::memcpy(reinterpret_cast<uint8_t*>(copy) + sizeof(ElementHeader), data, bytes);
  copy->link.clear();
  if (area->request_trace == 1) {
    // Messages shorter than 8 bytes are traced with zeros behind them, so the copy does not read
    // past their end.
    uint8_t ab[8] = {};
    std::memcpy(ab, data, bytes < 8 ? bytes : 8);
    trace_store(make_trace(kTraceRequest, kPointPassed, kKindEvent, ab));
  }
  Pcb* owner = pcb_of_semaphore(area, s->owner_sem.get());
  // The semaphore alone does not prove ownership: the PCB found through it must also carry the
  // session's owner pid, and its process must run.
  const bool owner_live = s->owner_pid.get() != 0 && owner != nullptr && owner->pid.get() == s->owner_pid.get() &&
                          pcb_owner_runs(owner);
  // A dead owner's session is released before the new message is appended, so the message is not
  // among those the release has to deal with.
  if (s->owner_pid.get() != 0 && !owner_live) tmp::release_session(area, s);
  chain_append<4>(s->messages, copy);
  if (owner_live) {
    post_semaphore(s->owner_sem.get(), s->owner_pid.get());
    return;
  }
  if (!attach) return;
  if (!schedule_attach(area, s, nf)) {
    // The failed attach is taken back, so a caller told of missing storage has left nothing on the
    // session.
    chain_unlink<4>(s->messages, copy);
    region_release(area, copy);
    rb->response = kRespNoStorage;
  }
}

// The element sent to the partner when a dead owner's session is given back: the end of
// its conversation (qualifier 3), as its abnormal end would have sent it.
void send_abnormal_end(RegionArea* area, SessionEntry* s) {
  ConnectionEntry* c = s->connection.get();
  // Without a connection or without storage the partner gets no element, and the release of the
  // session goes on regardless.
  if (c == nullptr) return;
  ElementHeader* e = region_get(area, 32, kTypeHandOver);
  if (e == nullptr) return;
  e->link.clear();
  auto* m = reinterpret_cast<uint8_t*>(e);
  std::memset(m + 8, 0, 24);
  // The length counts itself (2 bytes), the qualifier (1), the session number (1) and the 5
  // control bytes: 9 in all.
  store_be16(m + 8, 9);
  m[0x0a] = 3;
  m[0x0b] = s->number;
  static const uint8_t kControl[5] = {0x01, 0x00, 0x04, 0x12, 0xF1};
  std::memcpy(m + 0x0c, kControl, sizeof kControl);
  chain_append<4>(c->base.elements, e);
  post_process(c->base.pcb());
}

// A session given back: an attach at the head of its messages is scheduled as request 15
// would (an attach that came while the previous owner was finishing), other messages freed.
void left_messages(RegionArea* area, SessionEntry* s, bool dead) {
  if (dead) send_abnormal_end(area, s);
  ElementHeader* first = s->messages.get();
  // 13 data bytes are the 4 in front of the name field and the 9 needed to reach nf[8]. Shorter
  // messages cannot be an attach and are freed below.
  if (first != nullptr && first->length.get() >= sizeof(ElementHeader) + 13) {
    const uint8_t* data = reinterpret_cast<const uint8_t*>(first) + sizeof(ElementHeader);
    const uint8_t* nf = data + 4;
    const uint32_t bytes = first->length.get() - sizeof(ElementHeader);
    // Repeats the bounds that pass_element checks. When the attach is scheduled, all messages stay
    // on the session; when it is not, the loop below frees them.
    if (nf[0] >= 9 && nf[1] == 0x05 && nf[2] == 0x02 && nf[3] == 0xFF && 4u + nf[0] <= bytes &&
        9u + nf[8] <= nf[0] && schedule_attach(area, s, nf)) {
      return;
    }
  }
  while (ElementHeader* e = chain_pop_front<4>(s->messages)) region_release(area, e);
}

// The constant exists for its initializer, which registers left_messages during static
// initialization; the comma expression then yields true.
const bool kLeftMessagesHandler = (tmp::set_left_messages_handler(&left_messages), true);

// Requests of the terminal side.
void terminal_pickup(RegionArea* area, GlobalRequestBlock* rb) {
  // An element from an earlier pickup is still pending, so none is taken and the response stays 0.
  if (rb->terminal->pending_element != nullptr) return;
  ElementHeader* e = take(area, rb->pcb);
  if (e == nullptr) {
    rb->response = kRespNothing;
    return;
  }
  if (e->type == kTypeScheduleReady) {
    // After a failed copy the element is still the caller's. Putting it back at the front keeps
    // the order for the next attempt.
    if (!copy_to_terminal_chain(area, rb, e)) {
      chain_push_front<4>(rb->pcb->elements, e);
      rb->response = kRespNoStorage;
    }
    return;
  }
  region_release(area, e);
  rb->response = kRespInvalid;
}

// Waits until a hand-over element arrives (others are copied to the terminal block chain).
void wait_and_unpack(RegionArea* area, GlobalRequestBlock* rb, bool serving_request3) {
  for (;;) {
    ElementHeader* e = wait_for_element(area, rb);
    // No element arrived, so there is nothing to unpack or free here.
    if (e == nullptr) return;
    if (e->type == kTypeHandOver || !expected_element(e)) {
      unpack(area, rb, e, serving_request3);
      return;
    }
    // A terminal side keeps waiting for its hand-over after such an element, whereas a task
    // process returns at once with kRespScheduled. If the copy fails, the element is freed and the
    // outcome is otherwise the same.
    if (rb->requester_class == kClassTerminalSide) {
      if (!copy_to_terminal_chain(area, rb, e)) region_release(area, e);
      continue;
    }
    if (!copy_to_terminal_chain(area, rb, e)) region_release(area, e);
    rb->response = kRespScheduled;
    return;
  }
}

// States 0 to 2 give four zero bytes, any other state the terminal id. The result is `out` itself,
// four bytes without a terminator.
const char* terminal_key(GlobalRequestBlock* rb, char out[4]) {
  const uint8_t s = rb->terminal->state();
  if (s == 0 || s == 1 || s == 2) {
    std::memset(out, 0, 4);
  } else {
    std::memcpy(out, rb->terminal->terminal_id(), 4);
  }
  return out;
}

// Build and pair (or post when busy): false when there was no storage.
bool hand_over(RegionArea* area, GlobalRequestBlock* rb, uint8_t flag, bool pickup, bool to_partner) {
  // Build comes first, so a lack of storage is reported before a partner or task process is
  // disturbed.
  ElementHeader* e = build(area, rb, flag, pickup);
  if (e == nullptr) {
    rb->response = kRespNoStorage;
    return false;
  }
  if (to_partner) {
    post_to_partner(area, rb->pcb, e);
  } else {
    char key[4];
    pair(area, rb->pcb, e, terminal_key(rb, key), 1);
  }
  return true;
}

// Requests 3, 4 and 5 hand over and wait for the result; 10 and 12 return at once in the served
// state, and 11 collects the result later. A break leads to kRespWrongState at the end, while a
// return keeps the response already set.
void terminal_side(RegionArea* area, GlobalRequestBlock* rb) {
  const uint8_t state = rb->state;
  switch (rb->request) {
    case 2:
      if (state == kRequesterBusy) break;
      disconnect(area, rb);
      return;
    case 3:
      if (state == kRequesterBusy) break;
      terminal_pickup(area, rb);
      // terminal_pickup reports only through the response, so it must still be 0 before anything
      // is handed over.
      if (rb->response == kRespDone && hand_over(area, rb, kFlagFirst, true, false)) wait_and_unpack(area, rb, false);
      return;
    case 4:
      if (state == kRequesterBusy) break;
      if (hand_over(area, rb, kFlagFirst, false, false)) wait_and_unpack(area, rb, false);
      return;
    case 5:
      // When no reply is owed, this returns with response 0, unlike task_process, which answers
      // kRespWrongState.
      if (state != kRequesterBusy) return;
      if (hand_over(area, rb, kFlagReply, false, true)) wait_and_unpack(area, rb, false);
      return;
    case 10:
      // A busy requester replies straight to its partner; otherwise this is a first hand-over,
      // paired with a task process. Neither waits for an answer.
      if (hand_over(area, rb, state == kRequesterBusy ? kFlagReply : kFlagFirst, false, state == kRequesterBusy) &&
          rb->response == kRespDone) {
        rb->state = kRequesterServed;
      }
      return;
    case 11: {
      if (state != kRequesterServed) break;
      // Elements other than a hand-over are moved to the terminal chain and the search goes on. An
      // empty queue ends it with kRespNoWork, and the state stays served so the caller can ask
      // again.
      for (;;) {
        ElementHeader* e = take(area, rb->pcb);
        if (e == nullptr) {
          rb->response = kRespNoWork;
          return;
        }
        if (e->type == kTypeHandOver) {
          unpack(area, rb, e, false);
          return;
        }
        if (!copy_to_terminal_chain(area, rb, e)) region_release(area, e);
      }
    }
    case 12:
      if (state == kRequesterBusy) break;
      terminal_pickup(area, rb);
      if (rb->response == kRespDone && hand_over(area, rb, kFlagFirst, true, false)) rb->state = kRequesterServed;
      return;
    default: rb->response = kRespInvalid; return;
  }
  rb->response = kRespWrongState;
}

// Gets the next piece of work for a task process. Each pass looks at the process's own elements,
// then at the queue its binding allows, and waits if both are empty. Found work is moved to its
// own elements, so the next pass sees it there.
void task_pickup(RegionArea* area, GlobalRequestBlock* rb) {
  Pcb* pcb = rb->pcb;
  bool queued = false;  // the element came off the general queue, where it may have waited long
  for (;;) {
    // Work from a terminal whose process ended while its request waited is not served. A
    // request paired with this process at once comes from a terminal that waits for it now.
    ElementHeader* first = pcb->elements.get();
    // This check is limited to elements that came off the general queue during this call, which
    // `queued` records.
    if (queued && first != nullptr && is_first_handover(first)) {
      Pcb* sender = sender_of(area, first);
      if (sender != nullptr && pid_gone(sender->pid.get()) && retire_dead_terminal(area, sender)) {
        // Retiring the terminal also removes its hand-overs from the task processes' elements,
        // normally including this one. The element is freed here only if it is still first, which
        // avoids releasing it twice.
        if (pcb->elements.get() == first) region_release(area, chain_pop_front<4>(pcb->elements));
        pcb->partner.clear();
        continue;
      }
    }
    if (pcb->elements || region_going_down(area->region_state)) break;
    // Binding 0 serves the general queue and 2 the bound queue, for its own transaction only. With
    // 1, set for a bound terminal, neither queue is searched and only elements queued directly
    // count.
    if (pcb->binding == 0) {
      if (ElementHeader* e = chain_pop_front<4>(area->general_queue)) {
        e->link.clear();
        chain_append<4>(pcb->elements, e);
        queued = true;
        continue;
      }
    } else if (pcb->binding == 2) {
      ElementHeader* found = chain_find<4>(area->bound_queue, [&](ElementHeader* e) {
        // The 4 bytes behind the element header are compared with the bound transaction's name.
        return std::memcmp(reinterpret_cast<uint8_t*>(e) + 8, pcb->name, 4) == 0;
      });
      if (found != nullptr) {
        chain_unlink<4>(area->bound_queue, found);
        chain_append<4>(pcb->elements, found);
        continue;
      }
    }
    pcb->partner.clear();
    // A wake-up carries no reason, so the loop examines queues and region state again.
    wait_on_semaphore(&pcb->wait_sem);
  }
  const uint8_t rs = area->region_state;
  // The region state goes before queued work: elements already on the PCB stay there when the
  // region is quiescing or has ended.
  if (rs == 4 || rs == 5) {
    rb->response = kRespQuiescing;
    return;
  }
  if (rs == 6) {
    rb->response = kRespEnded;
    return;
  }
  // Taken only after the checks above, so a refused pickup uses up no number.
  rb->task_number = take_task_number(area);
  ElementHeader* e = take(area, pcb);
  if (e->type == kTypeHandOver || !expected_element(e)) {
    unpack(area, rb, e, true);
    return;
  }
  if (!copy_to_terminal_chain(area, rb, e)) {
    chain_push_front<4>(pcb->elements, e);
    rb->response = kRespNoStorage;
    return;
  }
  rb->response = kRespScheduled;
}

// Request 3 gets work and the process must then be busy to answer: 5 replies and waits for more, 6
// sends the last reply and goes idle, and 7 only waits.
void task_process(RegionArea* area, GlobalRequestBlock* rb) {
  const uint8_t state = rb->state;
  switch (rb->request) {
    case 2:
      if (state == kRequesterBusy) break;
      disconnect(area, rb);
      return;
    case 3:
      if (state == kRequesterBusy) break;
      task_pickup(area, rb);
      return;
    case 5: {
      if (state != kRequesterBusy) break;
      if (!hand_over(area, rb, kFlagReply, false, true)) return;
      for (;;) {
        ElementHeader* e = wait_for_element(area, rb);
        if (e == nullptr) return;
        if (area->request_trace == 1) {
          uint8_t ab[8] = {'C', 'N', 'V', 'C'};
          // The first 4 bytes of the element are traced before unpack or the copy takes it over.
          std::memcpy(ab + 4, e, 4);
          trace_store(make_trace(kTraceRequest, kPointConverse, kKindEvent, ab));
        }
        if (e->type == kTypeHandOver || !expected_element(e)) {
          unpack(area, rb, e, false);
          return;
        }
        if (!copy_to_terminal_chain(area, rb, e)) region_release(area, e);
        rb->response = kRespScheduled;
        return;
      }
    }
    case 6:
      if (state != kRequesterBusy) break;
      if (hand_over(area, rb, kFlagLast, false, true)) rb->state = kRequesterIdle;
      return;
    case 7:
      if (state != kRequesterBusy) break;
      wait_and_unpack(area, rb, false);
      return;
    default: rb->response = kRespInvalid; return;
  }
  rb->response = kRespWrongState;
}

void region_process(RegionArea* area, GlobalRequestBlock* rb) {
  switch (rb->request) {
    case 2: disconnect(area, rb); return;
    case 3: {
      ElementHeader* e = take(area, rb->pcb);
      if (e == nullptr) {
        rb->response = kRespNothing;
        return;
      }
      // greq_service does not insist on a terminal block for this class, so it is checked here.
      // The element goes back to the front and is not lost.
      if (rb->terminal == nullptr || !copy_to_terminal_chain(area, rb, e)) {
        chain_push_front<4>(rb->pcb->elements, e);
        rb->response = kRespNoStorage;
      }
      return;
    }
    case 15: pass_element(area, rb); return;
    default: rb->response = kRespInvalid; return;
  }
}

// Returns whether qrvgerr is due after the call.
bool unconnected(RegionArea* area, GlobalRequestBlock* rb) {
  const uint8_t code = rb->request;
  // A block that is not connected may only connect (0) or bind (1 or 14).
  if (code != 0 && code != 1 && code != 14) {
    rb->response = kRespInvalid;
    return false;
  }
  if (rb->state != kRequesterNotConnected) {
    rb->response = kRespWrongState;
    return false;
  }
  if (quiescing(area)) {
    rb->response = kRespQuiescing;
    return false;
  }
  if (code == 0) {
    connect(area, rb);
  } else {
    bind(area, rb);
  }
  // Only a successful connect or bind sets the state to idle, so failures stop here without the
  // error module.
  if (rb->state != kRequesterIdle) return false;
  if (code == 0) {
    ProcessState& st = process_state();
    // For request 0 the error module is due once in a process; a successful bind asks for it each
    // time.
    if (st.error_module_called) return false;
    st.error_module_called = true;
  }
  return true;
}

void trace_request(RegionArea* area, uint8_t point, uint8_t kind, const char* label, uint8_t b0, uint8_t b1,
                   uint8_t b2, uint8_t b3) {
  if (area->request_trace != 1) return;
  uint8_t ab[8] = {0, 0, 0, 0, b0, b1, b2, b3};
  std::memcpy(ab, label, 4);
  trace_store(make_trace(kTraceRequest, point, kind, ab));
}

}  // namespace

// Return value 0 does not mean that the request was served: refusals are found in rb->response. A
// non-zero value comes from the lock, the unlock or the error module.
int32_t greq_service(GlobalRequestBlock* rb) {
  rb->response = kRespDone;
  ProcessState& st = process_state();
  if (!st.attached()) {
    rb->response = kRespNotAttached;
    return 0;
  }
  RegionArea* area = st.area;
  if (area->region_state == kStateEnded) {
    rb->response = kRespEnded;
    return 0;
  }
  // Request 9 only asks whether something is waiting. It is answered without the area lock and
  // takes nothing, so the answer may be outdated by the time the caller acts on it.
  if (rb->request == 9) {
    if (rb->state == kRequesterBusy) {
      rb->response = kRespWrongState;
    } else {
      const bool pending = rb->terminal != nullptr && rb->terminal->pending_element != nullptr;
      const bool elements = rb->pcb != nullptr && rb->pcb->elements;
      if (!pending && !elements) rb->response = quiescing(area) ? kRespQuiescing : kRespNothing;
    }
    return 0;
  }
  st.current = rb;
  uint32_t rc = lock_area();
  if (rc != 0) return static_cast<int32_t>(rc);
  trace_request(area, kPointEntry, kKindEntry, "R-En", rb->request, rb->subcode, rb->requester_class, rb->state);
  bool call_error_module = false;
  // Evaluated before the dispatch, because a disconnect clears the state and possibly the PCB
  // pointer.
  const bool connected = rb->state != kRequesterNotConnected && rb->pcb != nullptr;
  const bool needs_terminal = rb->requester_class == kClassTerminalSide || rb->requester_class == kClassTaskProcess;
  // The handlers of these two classes read rb->terminal without testing it. Request 2 is let
  // through, so a requester can disconnect without a terminal block.
  if (connected && needs_terminal && rb->terminal == nullptr && rb->request != 2) {
    rb->response = kRespInvalid;
  } else if (connected && rb->requester_class == kClassTerminalSide) {
    terminal_side(area, rb);
  } else if (connected && rb->requester_class == kClassTaskProcess) {
    task_process(area, rb);
  } else if (connected && rb->requester_class == kClassRegionProcess) {
    region_process(area, rb);
  } else if (connected && rb->requester_class == kClassSingleTransaction) {
    rb->response = kRespInvalid;
  } else {
    call_error_module = unconnected(area, rb);
  }
  // Read after the handler, so the exit trace shows the state the request left behind, and while
  // the area is still locked.
  const uint8_t terminal_state = rb->terminal != nullptr ? rb->terminal->state() : 0;
  trace_request(area, kPointExit, kKindExit, "R-Ex", rb->request, terminal_state, rb->response, rb->state);
  rc = unlock_area();
  // A process may give up one of several blocks: its traces must not go on naming it.
  if (rb->state == kRequesterNotConnected && st.current == rb) {
    st.current = st.anchor != nullptr ? st.anchor->blocks : nullptr;
  }
  // The call is made after the unlock, so the module does not run under this call's lock. If it
  // could not be called, the unlock code is returned instead.
  if (call_error_module) {
    int32_t err = 0;
    if (call_by_name("QRVGERR", &err, st.anchor).ok()) return err;
  }
  return static_cast<int32_t>(rc);
}

bool retire_dead_terminal(RegionArea* area, Pcb* terminal) {
  static const uint8_t kZero8[8] = {};
  // The address is checked against the area before any field is read. Refused are permanent
  // terminals, those without an owner or with one that runs, states above 2, and blocks not in the
  // terminal table.
  if (terminal == nullptr || !inside_area(area, area_address(terminal), sizeof(Pcb)) ||
      terminal->header.type != kTypeTerminalPcb || terminal->state > 2 || terminal->pid.get() == 0 ||
      std::memcmp(terminal->permanent, kZero8, 8) != 0 || pcb_owner_runs(terminal) ||
      !in_terminal_table(area, terminal)) {
    return false;
  }
  if (area->request_trace == 1) {
    uint8_t ab[8] = {'T', 'D', 'e', 'd'};
    // The pid follows the label in big-endian order: 4660 is stored as 00 00 12 34.
    store_be32(ab + 4, terminal->pid.get());
    trace_store(make_trace(kTraceRequest, kPointDeadTerminal, kKindEvent, ab));
  }
  // The requests it sent that no task process served yet go; its entry leaves the table as
  // at its disconnect, which frees what is queued for it and tells its partners.
  for (Ptr32<Pcb>* head : {&area->task_chain, &area->bound_chain}) {
    // Hand-overs that already lie with a task process, bound or not, are removed before the
    // terminal's entry, as sender_of has to match that entry.
    for (Pcb* p = head->get(); p != nullptr; p = chain_next<4>(p)) drop_handovers_of(area, p->elements, terminal);
  }
  drop_handovers_of(area, area->general_queue, terminal);
  drop_terminal_entry(area, terminal);
  return true;
}

// Processes whose partner `pcb` was lose it and are posted: a task waiting for the answer of
// a terminal that goes, or the terminal side of a task that retires, ends its wait.
void release_partners(RegionArea* area, Pcb* pcb) {
  auto release_partner = [&](Pcb* p) {
    if (p != pcb && p->partner.get() == pcb) {
      p->partner.clear();
      post_process(p);
    }
  };
  for (Pcb* p = area->task_chain.get(); p != nullptr; p = chain_next<4>(p)) release_partner(p);
  for (Pcb* p = area->bound_chain.get(); p != nullptr; p = chain_next<4>(p)) release_partner(p);
  if (TableDescriptor* d = area->terminal_table.get()) {
    for (auto* e = d->header.link.get(); e != nullptr; e = e->link.get()) release_partner(reinterpret_cast<Pcb*>(e));
    for (int b = 0; b < kTableBuckets; ++b) {
      for (auto* e = d->buckets[b].get(); e != nullptr; e = e->link.get()) {
        // The type is tested here because a bucket may also hold entries that are not terminal
        // PCBs.
        if (e->type == kTypeTerminalPcb) release_partner(reinterpret_cast<Pcb*>(e));
      }
    }
  }
}

// Removes a task process for good: its unserved work is passed on, what only it could use is
// freed, and the PCB itself goes last. The pointer must not be used afterwards.
void retire_pcb(RegionArea* area, Pcb* pcb) {
  // The PCB is on one of the two chains. It leaves before its work is rescheduled, so a search of
  // these chains cannot choose it again.
  if (chain_unlink<4>(area->bound_chain, pcb) != kChainOk) chain_unlink<4>(area->task_chain, pcb);
  release_partners(area, pcb);
  // Its elements.
  while (ElementHeader* e = chain_pop_front<4>(pcb->elements)) {
    e->link.clear();
    // Scheduled work goes to another task process, but a stop request is not passed on and is
    // freed at the end of this chain of cases.
    if (e->type == kTypeScheduleReady && reinterpret_cast<ScheduleRequest*>(e)->kind != kScheduleStop) {
      schedule_on_task(area, e);
    } else if (is_first_handover(e)) {
      chain_append<4>(area->general_queue, e);
    } else if (e->type == kTypeParticipantCopy) {
      // Answered with 0 for the process that cannot answer any more.
      const uint32_t length = e->length.get();
      // The trailer fills the last 8 bytes of the element: with a length of 40 it starts at +32.
      const auto* trailer = reinterpret_cast<const ParticipantTrailer*>(reinterpret_cast<uint8_t*>(e) + length - 8);
      const uint32_t address = trailer->collector.raw();
      if (address != 0 && inside_area(area, address, kCollectorFixed)) {
        auto* c = from_area_address<Collector>(address);
        // The address may by now belong to something else, so both the type and the sequence
        // number must match before the collector is changed.
        if (c->header.type == kTypeCollector && c->sequence.get() == trailer->sequence.get()) {
          for (uint32_t i = 0; i < c->recipients_count; ++i) {
            // The answered flag keeps `due` from being lowered twice for the same recipient. The
            // sender is posted so that it looks at the count again.
            if (c->recipients[i].pcb.get() == pcb && !c->recipients[i].answered) {
              c->recipients[i].answered = 1;
              c->due.set(c->due.get() - 1);
              if (Pcb* sender = c->sender.get()) post_process(sender);
            }
          }
        }
      }
      region_release(area, e);
    } else {
      region_release(area, e);
    }
  }
  while (ElementHeader* e = chain_pop_front<4>(pcb->release_chain)) region_release(area, e);
  // These steps identify the process by its semaphore address and pid, both held in the PCB, so
  // they must come before its release.
  tmp::enqueue_retire(area, &pcb->wait_sem);
  tmp::sessions_retire(area, pcb->pid.get());
  // Its session waiter blocks.
  for (auto* c = area->connection_list.get(); c != nullptr; c = tmp::link_at(c, 0x20)) {
    auto* conn = reinterpret_cast<ConnectionEntry*>(c);
    if (conn->base.state != kTermStateConnection) continue;
    for (SessionWaiter* w = conn->waiters.get(); w != nullptr;) {
      SessionWaiter* next = chain_next<4>(w);
      // The waiter refers to the semaphore inside this PCB, so leaving it on the chain would make
      // it point into freed storage.
      if (w->sem.get() == &pcb->wait_sem) {
        chain_unlink<4>(conn->waiters, w);
        region_release(area, &w->header);
      }
      w = next;
    }
  }
  region_release(area, &pcb->header);
}

}  // namespace qrv
