/*
 * Hands the sessions of a connection to processes and takes them back. A session is free while its
 * owner_pid is 0: take_session writes the owner and joins the session to a conversation block,
 * release_session clears the owner and wakes one waiting process. accept_session refuses when no
 * session is free, while allocate_session can wait in slices on the connection's chain. Both take
 * back a session whose owner died when they meet one in their search. The lock is given back
 * during a slice, so the search then starts over.
 */
#include "global/tmp/sessions.h"

#include <cstring>

#include "global/chain.h"
#include "global/lock.h"
#include "global/process_state.h"
#include "global/storage.h"
#include "global/tmp/liveness.h"
#include "global/tmp/tables.h"
#include "global/tmp/terminals.h"
#include "global/token.h"
#include "global/records/conversation_block.h"

namespace qrv::tmp {
namespace {

// Set by the global request service (see set_left_messages_handler).
LeftMessagesFn left_messages = nullptr;

uint32_t own_identity() {
  // Processes whose anchors carry the same nonzero session_owner count as one owner; otherwise the
  // process number decides.
  ProcessState& st = process_state();
  if (st.anchor != nullptr && st.anchor->session_owner != 0) return st.anchor->session_owner;
  return st.pid;
}

bool owner_lives(const RegionArea* area, const SessionEntry* s) {
  Pcb* pcb = pcb_of_semaphore(area, s->owner_sem.get());
  return pcb != nullptr && pcb->pid.get() == s->owner_pid.get() && pcb_owner_runs(pcb);
}

// A session held by a process that died is given back first.
bool free_or_reclaimed(RegionArea* area, SessionEntry* s) {
  // A true result can come with a side effect: a dead owner's session has been released and its
  // messages passed to the handler. The caller's own session gives false, so it must be tested for
  // separately.
  if (s->owner_pid.get() == 0) return true;
  if (s->owner_pid.get() != own_identity() && !owner_lives(area, s)) {
    release_session(area, s);
    if (left_messages != nullptr) left_messages(area, s, true);
    return true;
  }
  return false;
}

// A conversation this process starts on a session: what is still queued for the session
// came for an earlier one (the end record of a link that went, a late answer) and would be
// taken as this conversation's answer.
void drop_earlier_messages(RegionArea* area, SessionEntry* s) {
  while (ElementHeader* e = chain_pop_front<4>(s->messages)) {
    e->link.clear();
    region_release(area, e);
  }
}

// Marks the session taken by this process and fills the conversation block; `starting`: for
// a conversation of this process (by connection), which a block in state 0 or 1 starts anew.
uint8_t take_session(RegionArea* area, TmpRequest* request, SessionEntry* s, ConversationBlock* conv,
                     const char* key8, bool starting = false) {
  ProcessState& st = process_state();
  GlobalRequestBlock* rb = st.requester();
  if (conv == nullptr) {
    // Must come before owner_pid is set below: the stored token counts only if this process
    // already held the session.
    conv = static_cast<ConversationBlock*>(resolve_token(s->owner_pid.get() == own_identity() ? s->conversation.get() : 0));
  }
  if (conv == nullptr) {
    void* data = task_get(rb, sizeof(ConversationBlock) - sizeof(ElementHeader), kTypeConversation);
    if (data == nullptr) return kTmpNoStorage;
    conv = reinterpret_cast<ConversationBlock*>(task_header(data));
    std::memset(reinterpret_cast<uint8_t*>(conv) + sizeof(ElementHeader), 0,
                sizeof(ConversationBlock) - sizeof(ElementHeader));
    s->conversation.set(token_for(conv));
  }
  if (starting && conv->state <= 1) drop_earlier_messages(area, s);
  s->owner_pid.set(own_identity());
  s->owner_sem.set(rb->pcb != nullptr ? &rb->pcb->wait_sem : nullptr);
  // The key is two 4-byte halves, system and partner transaction. accept_session passes none,
  // which leaves both fields as they are.
  if (key8 != nullptr) {
    std::memcpy(s->system, key8, 4);
    std::memcpy(s->partner_transaction, key8 + 4, 4);
  }
  ConnectionEntry* c = s->connection.get();
  conv->session = s;
  conv->connection = c;
  std::memcpy(conv->session_id, s->id, 4);
  GlobalRequestAnchor* anchor = st.anchor;
  if (anchor != nullptr) {
    conv->buffer = static_cast<uint8_t*>(anchor->intersystem_buffer);
    conv->module = (c != nullptr && c->status == 1) ? anchor->command_module1 : anchor->command_module2;
  }
  request->entry = s;
  request->extension = conv;
  return kTmpDone;
}

void post_first_waiter(RegionArea* area, ConnectionEntry* c) {
  for (SessionWaiter* w = c->waiters.get(); w != nullptr; w = chain_next<4>(w)) {
    // Clearing the flag lets the next release wake a different process: with two waiters and two
    // releases in a row, each waiter is posted once. The block stays in line until its process
    // removes it.
    if (w->waiting != 1) continue;
    w->waiting = 0;
    Pcb* pcb = pcb_of_semaphore(area, w->sem.get());
    post_semaphore(w->sem.get(), pcb != nullptr ? pcb->pid.get() : 0);
    return;
  }
}

}  // namespace

void set_left_messages_handler(LeftMessagesFn handler) { left_messages = handler; }

void release_session(RegionArea* area, SessionEntry* s) {
  s->owner_pid.set(0);
  s->owner_sem.clear();
  s->conversation.set(0);
  std::memset(s->system, 0, 4);
  std::memset(s->partner_transaction, 0, 4);
  if (ConnectionEntry* c = s->connection.get()) post_first_waiter(area, c);
}

void accept_session(RegionArea* area, TmpRequest* request) {
  Table t;
  t.hashed = area->connection_alias_index.get();
  t.index = key_index(kKeyClass3);
  auto* c = t.hashed == nullptr ? nullptr
                                : reinterpret_cast<ConnectionEntry*>(find(t, reinterpret_cast<uint8_t*>(request->key), kKeyClass3));
  if (c == nullptr) {
    request->result = kTmpNotFound;
    return;
  }
  if (!c->base.sessions && make_sessions(area, c, true) != kTmpDone) {
    request->result = kTmpNoStorage;
    return;
  }
  SessionEntry* free_one = nullptr;
  for (SessionEntry* s = c->base.sessions.get(); s != nullptr; s = s->next.get()) {
    if (s->owner_pid.get() == own_identity()) {
      request->entry = s;
      request->result = kTmpOwnsSession;
      return;
    }
    // Once a free session is found no further one is reclaimed, but the walk goes on, because a
    // session the caller already owns decides the answer.
    if (free_one == nullptr && free_or_reclaimed(area, s)) free_one = s;
  }
  if (free_one == nullptr) {
    request->result = kTmpBusy;
    return;
  }
  request->result = take_session(area, request, free_one, static_cast<ConversationBlock*>(request->extension), nullptr);
}

void allocate_session(RegionArea* area, TmpRequest* request) {
  TerminalEntry* e = terminal_lookup(area, request->key);
  if (e == nullptr) {
    request->result = kTmpNotFound;
    return;
  }
  if (e->state == kTermStateSession) {
    auto* s = reinterpret_cast<SessionEntry*>(e);
    // A session named directly is not waited for. One the caller already owns is taken again with
    // its queued messages kept, as starting stays false.
    if (s->owner_pid.get() != own_identity() && !free_or_reclaimed(area, s)) {
      request->result = kTmpBusy;
      return;
    }
    request->result = take_session(area, request, s, static_cast<ConversationBlock*>(request->extension),
                                   request->key);
    return;
  }
  if (e->state != kTermStateConnection) {
    request->result = kTmpNoSessionKind;
    return;
  }
  auto* c = reinterpret_cast<ConnectionEntry*>(e);
  ProcessState& st = process_state();
  Pcb* pcb = st.requester()->pcb;
  auto* given = static_cast<ConversationBlock*>(request->extension);
  // Both ends of a QKN link route by session number, so each starts conversations only on
  // sessions of its own parity: odd for the region whose system name is the smaller.
  int parity = -1;
  // For regions A and B, A compares smaller and takes sessions 1, 3, 5, while B takes 2, 4, 6.
  if (c->status == kConnectionQkn) {
    parity = std::memcmp(area->region_name, c->base.netname, 8) < 0 ? 1 : 0;
    bool any = false;
    for (SessionEntry* s = c->base.sessions.get(); s != nullptr; s = s->next.get())
      any = any || s->number % 2 == parity;
    // A wait for this parity could not be met by the sessions there are, so the request is refused
    // at once.
    if (!any && c->base.sessions) {
      request->result = kTmpNoSessionKind;
      return;
    }
  }
  SessionWaiter* waiter = nullptr;
  for (;;) {
    SessionEntry* mine = nullptr;
    SessionEntry* free_one = nullptr;
    for (SessionEntry* s = c->base.sessions.get(); s != nullptr; s = s->next.get()) {
      if (s->owner_pid.get() == own_identity()) {
        // A session already held for the same partner transaction is used again. One held for
        // another transaction is passed over, so a process can hold several on one connection.
        if (mine == nullptr && std::memcmp(s->partner_transaction, request->key + 4, 4) == 0) mine = s;
      } else if (free_one == nullptr && (parity < 0 || s->number % 2 == parity) &&
                 free_or_reclaimed(area, s)) {
        free_one = s;
      }
    }
    SessionEntry* s = mine != nullptr ? mine : free_one;
    if (s != nullptr) {
      // The waiter must leave the line before the return, or a later release could post a process
      // that no longer waits.
      if (waiter != nullptr) {
        chain_unlink<4>(c->waiters, waiter);
        region_release(area, &waiter->header);
      }
      request->result = take_session(area, request, s, given, request->key, true);
      return;
    }
    if (pcb == nullptr) {
      request->result = kTmpBusy;
      return;
    }
    // One block serves the whole wait, so the process keeps its place in line over many slices.
    if (waiter == nullptr) {
      waiter = reinterpret_cast<SessionWaiter*>(region_get(area, sizeof(SessionWaiter), kTypeSessionWaiter));
      if (waiter == nullptr) {
        request->result = kTmpNoStorage;
        return;
      }
      waiter->sem.set(&pcb->wait_sem);
      chain_append<4>(c->waiters, waiter);
    }
    // Set again on each round, because being posted clears it. It must be set before the lock is
    // given back, or a release in between would pass this process over.
    waiter->waiting = 1;
    wait_slice(&pcb->wait_sem);
  }
}

void give_back_session(RegionArea* area, TmpRequest* request) {
  auto* s = static_cast<SessionEntry*>(request->entry);
  // The address is checked against the area before its fields are read. A session that is not the
  // caller's, for example on a second give-back, is answered as done and left unchanged.
  if (s == nullptr || !inside_area(area, area_address(s), kSessionEntryLength) || s->header.type != kTypeSession ||
      s->state != kTermStateSession || s->owner_pid.get() != own_identity()) {
    request->result = kTmpDone;
    return;
  }
  // Read before release_session clears the token. A conversation block in state 0 is freed; in
  // another state it stays.
  auto* conv = static_cast<ConversationBlock*>(resolve_token(s->conversation.get()));
  if (conv != nullptr && conv->state == 0) {
    drop_token(s->conversation.get());
    task_free(process_state().requester(), reinterpret_cast<uint8_t*>(conv) + sizeof(ElementHeader));
  }
  release_session(area, s);
  if (left_messages != nullptr) left_messages(area, s, false);
  request->result = kTmpDone;
}

void sessions_retire(RegionArea* area, uint32_t pid) {
  TableDescriptor* d = area->terminal_table.get();
  if (d == nullptr || pid == 0) return;
  for (int b = 0; b < kTableBuckets; ++b) {
    for (ElementHeader* e = d->buckets[b].get(); e != nullptr; e = e->link.get()) {
      auto* s = reinterpret_cast<SessionEntry*>(e);
      if (e->type == kTypeSession && s->state == kTermStateSession && s->owner_pid.get() == pid) {
        // The release leaves the entry in its bucket, so the walk can go on from it.
        release_session(area, s);
        if (left_messages != nullptr) left_messages(area, s, false);
      }
    }
  }
}

}  // namespace qrv::tmp
