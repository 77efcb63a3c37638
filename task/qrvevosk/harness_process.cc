/*
 * Builds a task process for tests on the records of a TaskHarness: the terminal block is attached,
 * the extra command modules are entered with the harness's vector, and a TaskProcess is made over
 * the same records. A recorder placed in the KJXMSGSR slot finds its object through g_current, so
 * the latest completed instance receives the messages. A failed step returns early with error_ set
 * and no process, so ok() must be checked first.
 */
#include "task/qrvevosk/harness_process.h"

#include "global/calls/msgblock.h"
#include "platform/bytes/bytes.h"
#include "platform/loader/loader.h"

namespace qrv {

namespace {

HarnessProcess* g_current = nullptr;

int32_t recording_msgsr(void* arg) {
  auto* m = static_cast<msg::MsgBlock*>(arg);
  if (g_current == nullptr) return 0;
  std::string line = std::string(m->letters, 2) + std::string(m->number, 4) + " " +
                     std::string(m->switches + 6, 4) + " ";
  for (int i = 0; i < load_be16(m->insert_count); ++i) {
    line += (i ? "|" : "") + std::string(m->inserts[i]);
  }
  g_current->messages.push_back(line);
  g_current->to_terminal.push_back(msg::switch_at(*m, 0x0b) == '1');
  return 0;
}

}  // namespace

HarnessProcess::HarnessProcess(std::initializer_list<const char*> entries) {
  h_ = std::make_unique<TaskHarness>();
  if (!h_->ok()) {
    error_ = h_->error();
    return;
  }
  h_->block().terminal = &terminal_;
  h_->vector().anchor->blocks = &h_->block();
  for (const char* entry : entries) {
    CallPin pin;
    LoadStatus st = loader().enter(entry, &pin);
    if (!st.ok()) {
      error_ = st.text;
      return;
    }
    reinterpret_cast<int32_t (*)(ExecVector*)>(pin.address())(&h_->vector());
  }
  g_current = this;
  h_->record_slot(Slot::Msgsr, recording_msgsr);
  TaskRecords r;
  r.v = &h_->vector();
  r.eib = &h_->eib();
  r.anchor = h_->vector().anchor;
  r.block = &h_->block();
  r.terminal = &terminal_;
  r.base_record = &h_->base_record();
  r.base = &h_->base();
  r.user_area = user_area_;
  p_ = std::make_unique<TaskProcess>(r);
}

HarnessProcess::~HarnessProcess() {
  if (g_current == this) g_current = nullptr;
  // The process goes first because it was given pointers into the harness, which must outlive it.
  p_.reset();
  if (h_) h_->block().terminal = nullptr;
  h_.reset();
}

}  // namespace qrv
