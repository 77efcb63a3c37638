/*
 * Sends a request element to the other task processes and gathers their answers. send puts a copy
 * on each recipient's element chain, and a collector on the sender's own chain counts the answers
 * still due. A recipient moves its copy into task storage with take, and answer finds the
 * collector through the trailer at the copy's end. collect sleeps until nothing is due, but
 * returns early when a copy waits for the sender itself, so two senders waiting for each other can
 * both go on; kOpPartCollect resumes it.
 */
#include "global/tmp/participants.h"

#include <atomic>
#include <cstring>
#include <random>
#include <vector>

#include "global/chain.h"
#include "global/lock.h"
#include "global/process_state.h"
#include "global/storage.h"
#include "global/tmp/liveness.h"

namespace qrv::tmp {
namespace {

// The random start makes it unlikely that two processes use the same numbers. Zero is skipped:
// 0xffffffff is followed by 1.
uint32_t next_sequence() {
  static uint32_t seq = std::random_device{}();
  if (++seq == 0) ++seq;
  return seq;
}

void collect_recipients(RegionArea* area, Pcb* sender, std::vector<Pcb*>* out) {
  for (Ptr32<Pcb>* head : {&area->task_chain, &area->bound_chain}) {
    for (Pcb* p = head->get(); p != nullptr; p = chain_next<4>(p)) {
      if (p != sender && p->header.type == kTypeTaskPcb && p->state == 2) out->push_back(p);
    }
  }
}

Collector* own_collector(Pcb* pcb) {
  for (ElementHeader* e = pcb->elements.get(); e != nullptr; e = e->link.get()) {
    if (e->type == kTypeCollector) return reinterpret_cast<Collector*>(e);
  }
  return nullptr;
}

// Recipients that died count as answered.
void count_dead(Collector* c) {
  for (uint32_t i = 0; i < c->recipients_count; ++i) {
    CollectorRecipient& r = c->recipients[i];
    if (r.answered) continue;
    Pcb* p = r.pcb.get();
    // The number noted at sending time is compared, so a control block reused by a new process
    // counts as a recipient that died.
    if (p->pid.get() != r.pid.get() || !pcb_owner_runs(p)) {
      r.answered = 1;
      // The due count stays equal to the number of recipients whose answered flag is 0, so setting
      // a flag must go with lowering it once.
      c->due.set(c->due.get() - 1);
    }
  }
}

// Waits while answers are due: 0 with the outcome in +0x0d when all are in, 19 when a copy
// waits on the sender's own chain.
void collect(RegionArea* area, Pcb* sender, Collector* c, TmpRequest* request) {
  for (;;) {
    // Done before the test, so that a sender does not wait for a process that can no longer
    // answer.
    count_dead(c);
    if (c->due.get() == 0) {
      request->key_class = c->outcome;
      chain_unlink<4>(sender->elements, &c->header);
      region_release(area, &c->header);
      request->result = kTmpDone;
      return;
    }
    if (participant_copy_waiting(sender)) {
      request->result = kTmpAnswersDue;
      return;
    }
    wait_slice(&sender->wait_sem);
  }
}

void send(RegionArea* area, Pcb* sender, TmpRequest* request) {
  const auto* element = static_cast<const ElementHeader*>(request->entry);
  const uint32_t length = element->length.get();
  // The lower bound makes sure that a copy contains the answer byte, which answer reads later.
  if (length < kParticipantAnswer + 1 || length > kMaxElementLength - 8) {
    request->result = kTmpInvalidOperation;
    return;
  }
  const bool answers = reinterpret_cast<const uint8_t*>(element)[kParticipantWantsAnswers] == 1;
  std::vector<Pcb*> recipients;
  collect_recipients(area, sender, &recipients);
  if (recipients.size() > kCollectorMaxRecipients) recipients.resize(kCollectorMaxRecipients);
  Collector* c = nullptr;
  const uint32_t seq = next_sequence();
  // With nobody to ask, no collector is made and the sender gets outcome 0 at once.
  if (answers && !recipients.empty()) {
    c = reinterpret_cast<Collector*>(region_get(
        area, kCollectorFixed + static_cast<uint32_t>(recipients.size()) * sizeof(CollectorRecipient), kTypeCollector));
    if (c == nullptr) {
      request->result = kTmpNoStorage;
      return;
    }
    c->sequence.set(seq);
    c->due.set(static_cast<uint16_t>(recipients.size()));
    c->outcome = 0;
    c->recipients_count = static_cast<uint8_t>(recipients.size());
    c->sender.set(sender);
    for (std::size_t i = 0; i < recipients.size(); ++i) {
      c->recipients[i].pcb.set(recipients[i]);
      c->recipients[i].pid.set(recipients[i]->pid.get());
      c->recipients[i].answered = 0;
    }
  }
  // Every copy is taken before any is delivered.
  std::vector<ElementHeader*> copies;
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    ElementHeader* copy = region_get(area, length + sizeof(ParticipantTrailer), kTypeParticipantCopy);
    if (copy == nullptr) {
      // On a shortage everything taken so far goes back, so no recipient sees a request that
      // others miss.
      for (ElementHeader* made : copies) region_release(area, made);
      if (c != nullptr) region_release(area, &c->header);
      request->result = kTmpNoStorage;
      return;
    }
    copies.push_back(copy);
  }
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    ElementHeader* copy = copies[i];
    // The trailer ends the block (whose length storage rounded up), where a reader finds it.
    const uint32_t block = copy->length.get();
    // Also zeroes the gap that rounding leaves between the text and the trailer. Since answer
    // counts back from the block's length, the trailer must sit at the very end, not right behind
    // the text.
    std::memset(reinterpret_cast<uint8_t*>(copy) + sizeof(ElementHeader), 0, block - sizeof(ElementHeader));
    std::memcpy(reinterpret_cast<uint8_t*>(copy) + sizeof(ElementHeader),
                reinterpret_cast<const uint8_t*>(element) + sizeof(ElementHeader), length - sizeof(ElementHeader));
    auto* trailer = reinterpret_cast<ParticipantTrailer*>(reinterpret_cast<uint8_t*>(copy) + block -
                                                          sizeof(ParticipantTrailer));
    if (c != nullptr) {
      trailer->collector.set(&c->header);
    } else {
      trailer->collector.clear();
    }
    trailer->sequence.set(seq);
    chain_append<4>(recipients[i]->elements, copy);
    post_process(recipients[i]);
  }
  if (c == nullptr) {
    request->key_class = 0;
    request->result = kTmpDone;
    return;
  }
  // Chained so that kOpPartCollect can find it after an early return of collect.
  chain_append<4>(sender->elements, &c->header);
  collect(area, sender, c, request);
}

void take(RegionArea* area, Pcb* pcb, TmpRequest* request) {
  ElementHeader* e = nullptr;
  for (e = pcb->elements.get(); e != nullptr; e = e->link.get()) {
    if (e->type == kTypeParticipantCopy) break;
  }
  if (e == nullptr) {
    request->entry = nullptr;
    request->result = kTmpNotFound;
    return;
  }
  const uint32_t length = e->length.get();
  // If this fails, the copy is still on the chain and can be taken by a later request.
  void* data = task_get(length - sizeof(ElementHeader), kTypeParticipantTaken);
  if (data == nullptr) {
    request->result = kTmpNoStorage;
    return;
  }
  // The trailer goes along, since answer reads it from the element the recipient hands back.
  std::memcpy(data, reinterpret_cast<uint8_t*>(e) + sizeof(ElementHeader), length - sizeof(ElementHeader));
  chain_unlink<4>(pcb->elements, e);
  region_release(area, e);
  request->entry = task_header(data);
  request->result = kTmpDone;
}

void answer(RegionArea* area, Pcb* pcb, TmpRequest* request) {
  const auto* copy = static_cast<const uint8_t*>(request->entry);
  const uint32_t length = reinterpret_cast<const ElementHeader*>(copy)->length.get();
  // Set first, because an answer that comes too late, when its collector is gone, still ends
  // normally.
  request->result = kTmpDone;
  if (length < sizeof(ElementHeader) + sizeof(ParticipantTrailer)) return;
  const auto* trailer = reinterpret_cast<const ParticipantTrailer*>(copy + length - sizeof(ParticipantTrailer));
  const uint32_t address = trailer->collector.raw();
  // The collector may have been released since the copy was sent. Its fixed part must lie in the
  // area before type and sequence are read; the second range test covers the recipient array once
  // its count is known.
  if (address == 0 || !inside_area(area, address, kCollectorFixed)) return;
  auto* c = from_area_address<Collector>(address);
  if (c->header.type != kTypeCollector || c->sequence.get() != trailer->sequence.get()) return;
  if (!inside_area(area, address, kCollectorFixed + c->recipients_count * sizeof(CollectorRecipient))) return;
  for (uint32_t i = 0; i < c->recipients_count; ++i) {
    CollectorRecipient& r = c->recipients[i];
    // A recipient that answers twice, or was already counted as dead, does not lower the count
    // again.
    if (r.pcb.get() != pcb || r.answered) continue;
    r.answered = 1;
    c->due.set(c->due.get() - 1);
    const uint8_t value = copy[kParticipantAnswer];
    // The first nonzero answer stays: answers 0, 8, 4 give outcome 8.
    if (c->outcome == 0 && value != 0) c->outcome = value;
    if (Pcb* sender = c->sender.get()) post_process(sender);
    return;
  }
}

}  // namespace

bool participant_copy_waiting(const Pcb* pcb) {
  // The enqueue wait asks this too and breaks off to let such work be served.
  for (ElementHeader* e = pcb->elements.get(); e != nullptr; e = e->link.get()) {
    if (e->type == kTypeParticipantCopy) return true;
  }
  return false;
}

bool is_collector(const ElementHeader* e) { return e->type == kTypeCollector; }

void participant_service(RegionArea* area, TmpRequest* request) {
  Pcb* pcb = process_state().requester()->pcb;
  if (pcb == nullptr) {
    request->result = kTmpInvalidOperation;
    return;
  }
  switch (request->operation) {
    case kOpPartSend:
      if (request->entry == nullptr) {
        request->result = kTmpInvalidOperation;
        return;
      }
      send(area, pcb, request);
      return;
    case kOpPartTake: take(area, pcb, request); return;
    case kOpPartAnswer:
      if (request->entry == nullptr) {
        request->result = kTmpInvalidOperation;
        return;
      }
      answer(area, pcb, request);
      return;
    case kOpPartCollect: {
      Collector* c = own_collector(pcb);
      if (c == nullptr) {
        request->result = kTmpNotFound;
        return;
      }
      collect(area, pcb, c, request);
      return;
    }
    default: request->result = kTmpInvalidOperation; return;
  }
}

}  // namespace qrv::tmp
