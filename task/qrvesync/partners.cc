// One unit of work with partner regions. After the local files are prepared, each mirror
// conversation but the last is asked to prepare; the last one gets the commit and so decides.
// On its good answer the local unit commits and the prepared partners get the commit; any
// refusal or failure before the decision rolls back everywhere; no answer to the deciding
// flow leaves the local unit in doubt, for the in-doubt resolver.
#include <array>
#include <cstring>

#include "global/storage.h"
#include "global/records/tmp_records.h"
#include "task/qrvesync/syncpoint.h"

namespace qrv {
namespace {

constexpr uint8_t kAcceptedConversation = 2;  // +0x2a
constexpr uint8_t kMaySend = 2;               // +0x29
// The mirror transactions, EBCDIC.
constexpr uint8_t kCvmi[4] = {0xC3, 0xE5, 0xD4, 0xC9};
constexpr uint8_t kCpmi[4] = {0xC3, 0xD7, 0xD4, 0xC9};

// The partner system of a conversation: its connection id, blank padded.
void partner_of(const ConversationBlock* c, char out[8]) {
  std::memset(out, ' ', 8);
  if (c->connection != nullptr) std::memcpy(out, c->connection->base.id, 4);
}

}  // namespace

std::vector<ConversationBlock*> Syncpoint::mirror_conversations() {
  std::vector<ConversationBlock*> out;
  GlobalRequestBlock* block = v_->anchor->blocks;
  if (block == nullptr || v_->slots[static_cast<int>(Slot::Syncx)] == nullptr) return out;
  for (TaskStorage* b = block->task_storage; b != nullptr; b = b->next) {
    if (b->header.type != kTypeConversation) continue;
    auto* c = reinterpret_cast<ConversationBlock*>(&b->header);
    if (c->conversation_type == kAcceptedConversation || c->state != kMaySend) continue;
    if (std::memcmp(c->partner_transaction, kCvmi, 4) != 0 &&
        std::memcmp(c->partner_transaction, kCpmi, 4) != 0) {
      continue;
    }
    out.push_back(c);
  }
  return out;
}

uint8_t Syncpoint::send_flow(ConversationBlock* c, uint8_t flow) {
  auto syncx = reinterpret_cast<ElementEntry>(v_->slots[static_cast<int>(Slot::Syncx)]);
  v_->sync_flow.flow = flow;
  v_->sync_flow.answer = kFlowNotRead;
  std::memcpy(v_->sync_flow.unit_id, unit_id_, sizeof unit_id_);
  // The outcome of the syncpoint is decided here, not by the exit's own mark.
  const uint8_t failure = v_->sync_failure;
  last_ = syncx(&c->header);
  const uint8_t marked = v_->sync_failure;
  v_->sync_failure = failure;
  // This syncpoint's flow went: later calls only end the conversation at a task end.
  flows_[&c->header] = kFlowSent;
  if (v_->sync_flow.answer != kFlowNotRead) return v_->sync_flow.answer;
  // An exit that does not read the flow field sent the commit flow by +0x10a, and marked
  // +0x10b when the partner did not commit: that partner has decided.
  legacy_exit_ = true;
  return marked != failure ? kFlowRolledBack : kFlowAnswered;
}

bool Syncpoint::unit_op(uint16_t operation, rfh::UnitRequest* r) {
  std::memcpy(r->id, unit_id_, sizeof unit_id_);
  files_->unit(operation, r);
  return r->status[0] == '0' && r->status[1] == '0';
}

void Syncpoint::with_partners(const std::vector<ConversationBlock*>& mirrors) {
  // The unit id: the system name, then a number from the handler's registry.
  rfh::UnitRequest number;
  files_->unit(rfh::kUnitNewNumber, &number);
  std::memcpy(unit_id_, vector_area(*v_)->region_name, 8);
  for (int i = 0; i < 8; ++i) unit_id_[8 + i] = static_cast<uint8_t>(number.number >> (56 - 8 * i));
  bool refused = number.status[0] != '0' || number.status[1] != '0';

  std::vector<ConversationBlock*> prepared;
  ConversationBlock* decider = mirrors.back();
  uint8_t decision = kFlowRolledBack;
  bool decided = false;
  for (size_t i = 0; !refused && i + 1 < mirrors.size(); ++i) {
    const uint8_t answer = send_flow(mirrors[i], kFlowPrepare);
    if (legacy_exit_) {
      // The exit committed this partner instead: it decided; the others follow by +0x10a.
      decider = mirrors[i];
      decision = answer;
      decided = true;
      break;
    }
    if (answer == kFlowAnswered) {
      prepared.push_back(mirrors[i]);
    } else {
      refused = true;
    }
  }
  if (!refused && !decided) {
    // Recorded as deciding before the deciding flow: from here the unit is never backed out
    // as a dead owner's, only resolved.
    rfh::UnitRequest r;
    partner_of(decider, r.partner);
    r.keep = prepared.empty() ? 0 : 1;
    // The commit record owes each prepared partner the outcome.
    std::vector<std::array<char, 8>> owed(prepared.size());
    for (size_t i = 0; i < prepared.size(); ++i) partner_of(prepared[i], owed[i].data());
    r.owed = reinterpret_cast<const char (*)[8]>(owed.data());
    r.owed_count = static_cast<uint32_t>(owed.size());
    refused = !unit_op(rfh::kUnitDeciding, &r);
  }
  if (!refused && !decided) decision = send_flow(decider, kFlowCommit);

  if (decision == kFlowNoAnswer) {
    // In doubt: the unit leaves the task, so its rollback or abend cannot touch it; the
    // prepared partners wait for the resolution as well.
    rfh::UnitRequest r;
    unit_op(rfh::kUnitDetach, &r);
    v_->sync_failure = 1;
    return;
  }
  if (decision == kFlowRolledBack) {
    // Rolled back everywhere: here, then every partner but a decider that answered so.
    v_->rollback = 1;
    v_->sync_failure = 2;
    phase_two(0);
    for (ConversationBlock* c : mirrors) {
      if (c != decider || refused) flows_[&c->header] = kFlowRollback;
    }
    return;
  }
  keep_decision_ = !prepared.empty();
  phase_two(0);
  bool all_heard = true;
  for (ConversationBlock* c : prepared) {
    if (send_flow(c, kFlowCommit) != kFlowAnswered) {
      all_heard = false;
      continue;
    }
    rfh::UnitRequest heard;
    partner_of(c, heard.partner);
    unit_op(rfh::kUnitHeard, &heard);
  }
  if (keep_decision_ && all_heard) {
    rfh::UnitRequest r;
    unit_op(rfh::kUnitForget, &r);
  }
  // A prepared partner that did not answer asks for the outcome itself: not a failure here.
}

}  // namespace qrv
