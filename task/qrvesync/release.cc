// What a syncpoint releases: the file positions and locks of the process's file entries, the
// task storage (deferred starts, enqueues, sessions, program holds, participant elements)
// and the partner conversations.
#include <algorithm>
#include <cstring>
#include <vector>

#include "global/storage.h"
#include "global/trace.h"
#include "global/records/tmp_records.h"
#include "global/records/tmp_request.h"
#include "global/records/file_definition.h"
#include "global/records/schedule_request.h"
#include "task/qrvepctc/pctc.h"
#include "task/qrvesync/syncpoint.h"
#include "task/records/dispatcher.h"
#include "global/records/terminal_block.h"
#include "global/records/conversation_block.h"

namespace qrv {

namespace {

constexpr uint8_t kClassProgramHold = 0xA7;
constexpr uint8_t kClassParticipant = 0xA8;

constexpr uint8_t kTypeProgramImage = 0xE2;   // region storage of a loaded table program

// The blocks of a task-storage chain as it stands now. A handler may free other blocks, so
// no saved link is followed: a block is handled only while it is still on the live chain.
std::vector<TaskStorage*> snapshot(GlobalRequestBlock* block) {
  std::vector<TaskStorage*> out;
  for (TaskStorage* b = block->task_storage; b != nullptr; b = b->next) out.push_back(b);
  return out;
}

bool on_chain(GlobalRequestBlock* block, const TaskStorage* wanted) {
  for (TaskStorage* b = block->task_storage; b != nullptr; b = b->next) {
    if (b == wanted) return true;
  }
  return false;
}

// The task-storage blocks that hold the terminal's pending elements (start requests for its
// next tasks): they outlive the task.
std::vector<const uint8_t*> pending_blocks(const GlobalRequestBlock* block) {
  std::vector<const uint8_t*> out;
  if (block->terminal == nullptr) return out;
  for (void* image = block->terminal->pending_element; image != nullptr; image = pending_next(image)) {
    out.push_back(static_cast<const uint8_t*>(image) - kPendingLinkSize);
  }
  return out;
}

uint8_t tmp(GlobalRequestAnchor* anchor, uint8_t function, uint8_t operation, void* entry,
            uint8_t key_class = 0, const char* key = nullptr) {
  TmpRequest r{};
  if (key != nullptr) std::memcpy(r.key, key, 8);
  r.entry = entry;
  r.operation = operation;
  r.key_class = key_class;
  r.function = function;
  anchor->kj_tmp(&r);
  return r.result;
}

}  // namespace

void Syncpoint::conversations() {
  GlobalRequestBlock* block = v_->anchor->blocks;
  if (block == nullptr) return;
  auto syncx = reinterpret_cast<ElementEntry>(v_->slots[static_cast<int>(Slot::Syncx)]);
  bool missing = false;
  for (TaskStorage* b : snapshot(block)) {
    if (!on_chain(block, b) || b->header.type != kTypeConversation) continue;
    // An accepted inbound conversation is left to the task's end.
    if (reinterpret_cast<const ConversationBlock*>(&b->header)->conversation_type == 2) continue;
    if (syncx == nullptr) {
      missing = true;
      continue;
    }
    auto decided = flows_.find(&b->header);
    v_->sync_flow.flow = decided == flows_.end() ? kFlowByRequest : decided->second;
    last_ = syncx(&b->header);
  }
  if (missing) trace_missing("KJXSYNCX");
}

void Syncpoint::file_entries(bool task_end) {
  for (auto* e = static_cast<ProcessFileEntry*>(v_->anchor->tmp_chain); e != nullptr; e = e->next) {
    // The request blocks belong to the task's storage: at a task end they go with it;
    // within a task each forgets its held record, browse, buffer and position.
    if (task_end) {
      e->request_chain = nullptr;
    } else {
      for (auto* b = static_cast<fc::TaskRequestBlock*>(e->request_chain); b != nullptr; b = b->next) {
        b->held_buffer = nullptr;
        b->equal_start = 0;
        b->locate_buffer = nullptr;
        b->record_position = 0;
        b->state = fc::kIdle;
      }
    }
    e->modified = 0;
    e->lock_count = 0;
    std::memset(e->last_positioner, 0xFF, sizeof e->last_positioner);
  }
}

void Syncpoint::release_hold(const uint8_t* name8) {
  GlobalRequestAnchor* anchor = v_->anchor;
  TmpRequest find{};
  std::memcpy(find.key, name8, 8);
  find.function = kTmpPrograms;
  find.operation = kOpFind;
  anchor->kj_tmp(&find);
  if (find.result != kTmpDone || find.entry == nullptr) return;
  auto* entry = static_cast<ProgramEntry*>(find.entry);
  // The entry's address names the lock on it, as the load and release commands take it.
  uint8_t lock_name[4];
  store_le32(lock_name, area_address(entry));
  tmp(anchor, kTmpEnqueue, kOpEnqUowWait, lock_name, 4);
  uint16_t uses = use_count(entry);
  if (uses != 0) set_use_count(entry, --uses);
  if (uses == 0 && load_state(entry) == kLoaded) {
    StorageRequest r{};
    r.address.set_raw(image_address(entry) - sizeof(ElementHeader));
    r.type = kTypeProgramImage;
    const int32_t result = anchor->kj_scpfree != nullptr ? anchor->kj_scpfree(&r) : 1;
    RegionArea* area = vector_area(*v_);
    if (result != 0 && area->request_trace == 1 && anchor->kj_trace != nullptr) {
      uint8_t ab[8] = {'R', 'L', static_cast<uint8_t>(result), ' '};
      store_be32(ab + 4, r.address.raw());
      TraceEntry t = make_trace(0x43, 0x8D, kKindError, ab);
      anchor->kj_trace(&t);
    }
    set_image_address(entry, 0);
    set_load_state(entry, kNotLoaded);
  }
  tmp(anchor, kTmpEnqueue, kOpDeqUow, lock_name, 4);
}

void Syncpoint::task_storage(bool task_end) {
  GlobalRequestAnchor* anchor = v_->anchor;
  GlobalRequestBlock* block = anchor->blocks;
  if (block == nullptr) return;
  const bool commit = v_->rollback == 0;
  TerminalBlock* terminal = block->terminal;
  const std::vector<const uint8_t*> pending = task_end ? pending_blocks(block) : std::vector<const uint8_t*>{};
  auto is_pending = [&](TaskStorage* b) {
    return std::find(pending.begin(), pending.end(), b->data()) != pending.end();
  };
  // Frees a block; the terminal block's pointers into it are cleared with it.
  auto release = [&](TaskStorage* b) {
    uint8_t* data = b->data();
    if (terminal != nullptr) {
      if (terminal->comm_area == data) {
        terminal->comm_area = nullptr;
        terminal->comm_length = 0;
      }
      if (terminal->request == data) {
        terminal->request = nullptr;
        terminal->request_length = 0;
      }
    }
    task_free(block, data);
  };
  auto syncx = reinterpret_cast<ElementEntry>(v_->slots[static_cast<int>(Slot::Syncx)]);

  for (TaskStorage* b : snapshot(block)) {
    if (!on_chain(block, b)) continue;
    uint8_t* data = b->data();
    switch (b->header.type) {
      case kTypeDeferredTrigger:
        if (commit && anchor->kj_schd != nullptr) {
          last_ = anchor->kj_schd(reinterpret_cast<ScheduleRequest*>(data));
        }
        if (on_chain(block, b)) release(b);
        break;
      case kTypeDeferredStart:
        if (commit && anchor->kj_schd != nullptr) {
          last_ = anchor->kj_schd(reinterpret_cast<ScheduleRequest*>(&b->header));
        }
        if (on_chain(block, b)) release(b);
        break;
      case kTypeEnqueueRecord:
        if (reinterpret_cast<EnqueueRecord*>(&b->header)->mode == 0 || task_end) {
          tmp(anchor, kTmpEnqueue, kOpDeqRecord, &b->header);
        }
        break;
      case kTypeConversation:
        if (task_end) {
          if (syncx != nullptr) {
            v_->sync_flow.flow = kFlowSent;
            last_ = syncx(&b->header);
          } else {
            trace_missing("KJXSYNCX");
          }
        }
        break;
      case kClassProgramHold:
        if (task_end) {
          uint8_t name[8];
          std::memcpy(name, data, 8);
          release_hold(name);
          if (on_chain(block, b)) release(b);
        }
        break;
      case kClassParticipant:
        b->header.type = kTypeParticipantTaken;
        last_ = dispatch_participant(v_, reinterpret_cast<uint8_t*>(&b->header));
        if (on_chain(block, b) && b->header.type == kTypeParticipantTaken) release(b);
        break;
      default:
        if (task_end && !is_pending(b)) release(b);
        break;
    }
  }
  if (!task_end) return;
  // At a task end nothing of the task stays but the pending elements: what the handlers
  // left, or added while they ran, goes too.
  for (;;) {
    TaskStorage* left = nullptr;
    for (TaskStorage* b = block->task_storage; b != nullptr; b = b->next) {
      if (!is_pending(b)) {
        left = b;
        break;
      }
    }
    if (left == nullptr) break;
    release(left);
  }
}

}  // namespace qrv
