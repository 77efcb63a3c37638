// One printer: its records, its screen on the engine and what the engine's printer side
// asks of it (copies, printing, the structured records' texts).
#include <cstring>

#include "global/storage.h"
#include "global/trace.h"
#include "terminal/qrvt3prt/printer.h"

namespace qrv::prt {

// The blocks are joined before the engine is built, since the engine receives pointers to them and
// to this object. A Printer must therefore stay at its address, which is why the process holds it
// by unique_ptr.
Printer::Printer(PrinterProcess& process, const char id[4], const char name[8])
    : process_(process), id_(id, strnlen(id, 4)), copies_(process.files()) {
  // A shorter id keeps the blanks set in the declaration: "PR1" becomes "PR1 ".
  std::memcpy(id4_, id_.data(), id_.size());
  std::memcpy(name_, name, 8);
  rb_.type = kBlockType;
  rb_.length.set(kBlockLength);
  rb_.terminal = &tb_;
  tb_.extra_data = extra_;
  tb_.extra_length = sizeof extra_;
  tb_.extra_capacity = sizeof extra_;
  EngineBinding b;
  b.terminal = &tb_;
  b.request = &rb_;
  b.area = process.anchor().area;
  b.trace_request = &trace_;
  b.anchor = &process.anchor();
  b.device = &device_;
  b.host = this;
  b.trace_type = kTraceScreen;
  b.printer = this;
  engine_ = std::make_unique<Engine<false>>(b);
  // Without a factory there is no sink, and print() then leaves the copies held and returns
  // kPrintOk.
  if (process.options().sink) sink_ = process.options().sink(id_);
}

// The engine goes before the storage of the block it was bound to.
Printer::~Printer() {
  engine_.reset();
  task_free_all(&rb_);
}

void* Printer::get_task_storage(uint32_t length, uint8_t type) { return task_get(&rb_, length, type); }
void Printer::free_task_storage(void* data) { task_free(&rb_, data); }

void Printer::trace(TraceEntry* request) {
  GlobalRequestAnchor& a = process_.anchor();
  if (a.kj_trace != nullptr) a.kj_trace(request);
}

void Printer::handle_request() {
  uint8_t d[4];
  store_be32(d, tb_.request_length);
  process_.trace_step(kTraceScreen, "PREQ", d);
  engine_->process_terminal_request();
}

void Printer::save_copy(const uint8_t* displayed, int line_length, bool non_display_first) {
  copies_.save(displayed, line_length, non_display_first);
}

// Copies are dropped only by a successful print, so a failed batch can be printed again with a
// later call.
int Printer::print() {
  if (copies_.count() == 0 || !sink_) return kPrintOk;
  const int rc = copies_.print(*sink_, [this](const char* label, uint32_t value) {
    process_.trace_step(kTracePrint, label, value);
  });
  if (rc == kPrintOk) {
    int status = 0;
    // A failing command is reported but does not change the return code: the print file already
    // has the batch, and printing it again would double it.
    if (!sink_->hand_to_command(&status)) {
      process_.trace_step(kTracePrint, "PRT-CMD", static_cast<uint32_t>(status));
      process_.console().message("CL0025", {id_, std::to_string(status)});
    }
  }
  return rc;
}

void Printer::option_text(const uint8_t text[4]) { std::memcpy(option_, text, 4); }
void Printer::printer_name(const uint8_t text[8]) { std::memcpy(name_, text, 8); }

}  // namespace qrv::prt
