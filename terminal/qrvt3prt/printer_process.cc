// The printer process's main line: attach, the main connection, rounds, looking for new
// printers, starting, serving and freeing them, and the end.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "global/greq/greq.h"
#include "global/lock.h"
#include "global/process_state.h"
#include "global/records/tmp_records.h"
#include "global/records/tmp_request.h"
#include "global/storage.h"
#include "global/trace.h"
#include "platform/clock/clock.h"
#include "platform/loader/loader.h"
#include "terminal/datastream/datastream.h"
#include "terminal/qrvt3prt/printer.h"

namespace qrv::prt {

namespace {

constexpr uint8_t kReqConnect = 0, kReqDisconnect = 2, kReqInput = 4, kReqAnswer = 5;
constexpr uint8_t kReqTestWork = 9, kReqServed = 10, kReqTakeServed = 11, kReqPickUp = 12;
constexpr uint8_t kRespNothing = 1, kRespQuiescing = 12, kRespEnded = 13, kRespNoWork = 14;
constexpr size_t kRegionBytes = 0x338;
constexpr uint8_t kPrinterDeviceClass = 5;

// Keeps the last three digits for width 3 and the last four for another width, padded with zeros:
// 8 at width 4 gives "0008". A negative code arrives as unsigned, so -1 (4294967295) shows as
// "7295".
std::string digits(uint32_t v, int width) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*u", width, v % (width == 3 ? 1000u : 10000u));
  return b;
}

}  // namespace

PrinterProcess::PrinterProcess(ProcessOptions options, Console& console)
    : options_(std::move(options)), console_(console), files_(make_memory_files()) {}

// The printers go first, by hand: files_ is declared after chain_ and would otherwise be destroyed
// while printers built on it still exist. The main block's task storage follows.
PrinterProcess::~PrinterProcess() {
  chain_.clear();
  task_free_all(&main_rb_);
}

void PrinterProcess::trace_step(uint8_t type, const char* label, uint32_t value) {
  uint8_t d[4];
  store_be32(d, value);
  trace_step(type, label, d);
}

// Does nothing until attach() has filled the anchor, so steps may be traced at any time, also by a
// printer whose process never attached.
void PrinterProcess::trace_step(uint8_t type, const char* label, const uint8_t data4[4]) {
  if (anchor_.kj_trace == nullptr || anchor_.area == nullptr) return;
  uint8_t ab[8] = {' ', ' ', ' ', ' ', 0, 0, 0, 0};
  // An eight-character label fills the entry; a shorter one is followed by its value.
  const size_t n = strnlen(label, 8);
  std::memcpy(ab, label, n);
  // Only a label of up to four characters leaves room for the value: "CNVL" is followed by the
  // terminal id in bytes 4 to 7, while "ChkNPRT" loses its value and ends in one zero byte.
  if (n <= 4) std::memcpy(ab + 4, data4, 4);
  trace_ = make_trace(type, 0x01, 0x01, ab);
  anchor_.kj_trace(&trace_);
}

// Fills the anchor, then lets QRVGREQ complete it with the area and the service routines. The
// result is never 0 without an area, so after a 0 the rounds may use anchor_.area unchecked.
int32_t PrinterProcess::attach() {
  anchor_.type = kAnchorType;
  anchor_.length.set(kAnchorLength);
  anchor_.key = options_.key;
  anchor_.rc_area = &rc_area_;
  // Starts at -1 so that a call which leaves the code unset counts as failed. A load failure
  // replaces it with the loader's code, or 1 if that is 0.
  int32_t rc = -1;
  LoadStatus st = call_by_name("QRVGREQ", &rc, &anchor_);
  if (!st.ok()) rc = static_cast<int32_t>(st.code != 0 ? st.code : 1);
  if (rc != 0 || anchor_.area == nullptr) {
    console_.message("SI2002", {digits(static_cast<uint32_t>(rc), 4)});
    return rc != 0 ? rc : 1;
  }
  // From here on finish() has to call QRVGREQT. A failed attach leaves this false, and run() then
  // returns without finish().
  attached_ = true;
  // The binding of a printer to its defined terminal works on the area under the lock.
  if (!process_state().attached()) begin_process_state(anchor_.area, &anchor_, platform_os_calls());
  return 0;
}

// The outcome is read from rb.response and rb.state; the return code is only kept in rc_ for
// messages, with 8 when there is no service routine. A quiescing or ended response on any block
// sets run_mode to 2, which stops the whole process, not just one printer.
void PrinterProcess::greq(GlobalRequestBlock& rb, uint8_t code) {
  rb.request = code;
  rb.requester_class = kClassTerminalSide;
  rc_ = anchor_.kj_greq != nullptr ? anchor_.kj_greq(&rb) : 8;
  if (rb.response == kRespQuiescing || rb.response == kRespEnded) anchor_.run_mode = 2;
}

bool PrinterProcess::connect_main() {
  main_rb_.terminal = &main_tb_;
  greq(main_rb_, kReqConnect);
  if (main_rb_.response != 0 || main_rb_.state != kRequesterIdle) {
    console_.message("SI2004", {digits(static_cast<uint32_t>(rc_), 4)});
    return false;
  }
  console_.message("SI2001", {});
  return true;
}

// Starts at most one printer a call. unbound_terminal 0 means "look", 1 means "nothing new". With
// two free printers, the first round starts one and clears the flag, the second starts the other
// and clears it again, and the third finds none and leaves it at 1. A start that fails early also
// leaves 1, so it is not retried each round.
void PrinterProcess::look_for_printer() {
  RegionArea* area = anchor_.area;
  trace_step(kTraceProcess, "ChkNPRT", 0u);
  lock_area();
  area->unbound_terminal = 1;  // set before the browse: an install during it clears it again
  unlock_area();
  TmpRequest browse{};
  browse.function = kTmpTerminals;
  browse.operation = kOpBrowse;
  for (;;) {
    // Only these two fields are reset; the rest of the request stays as the service left it, so
    // that the browse can move on instead of beginning again.
    browse.result = 0;
    browse.entry = nullptr;
    anchor_.kj_tmp(&browse);
    if (browse.result != 0 || browse.entry == nullptr) break;
    auto* e = static_cast<TerminalEntry*>(browse.entry);
    // An entry whose owning process no longer runs counts as free, which lets a restarted process
    // take over the printers of a killed one.
    const bool unowned = e->pid.get() == 0 || !pcb_owner_runs(e->pcb());
    if (e->binding != 0 || e->state != 2 || !unowned || e->flag == 1) continue;
    TmpRequest name{};
    name.function = kTmpNames;
    name.operation = kOpFind;
    // The terminal's type name is the key of a second lookup. The device class stands in that
    // entry, not in the terminal's, so an entry with an unknown type is passed over.
    std::memcpy(name.key, e->permanent, 8);
    anchor_.kj_tmp(&name);
    if (name.result != 0 || name.entry == nullptr) continue;
    if (static_cast<NameEntry*>(name.entry)->device_class != kPrinterDeviceClass) continue;
    char id[4], netname[8];
    std::memcpy(id, e->id, 4);
    std::memcpy(netname, e->netname, 8);
    start_printer(id, netname, e);
    return;
  }
}

bool PrinterProcess::bind(Printer* p, TerminalEntry* defined) {
  lock_area();
  // Refused when another process took the entry since the browse found it.
  const bool ok = bind_defined_terminal(anchor_.area, &p->rb_, defined);
  unlock_area();
  return ok;
}

// Until the printer is put in chain_, `owned` holds it and each early return destroys it. The
// destructor frees storage but does not disconnect, so a return after a successful connect must
// disconnect first.
void PrinterProcess::start_printer(const char id[4], const char name[8], TerminalEntry* defined) {
  trace_step(kTraceProcess, "Init-Prt", reinterpret_cast<const uint8_t*>(id));
  // Trailing blanks are dropped for the file name check and the message: "PR1 " becomes "PR1", and
  // an id of blanks becomes empty and is refused.
  std::string tid(id, strnlen(id, 4));
  while (!tid.empty() && tid.back() == ' ') tid.pop_back();
  if (!usable_as_file_name(tid)) {
    console_.message("CL0023", {"0022"});
    return;
  }
  trace_step(kTraceProcess, "AllocPrt", 0u);
  auto owned = std::make_unique<Printer>(*this, id, name);
  Printer* p = owned.get();
  trace_step(kTraceProcess, "PReg", 0u);
  greq(p->rb_, kReqConnect);
  if (p->rb_.response != 0 || !bind(p, defined)) {
    trace_step(kTraceProcess, "PregFail", static_cast<uint32_t>(p->rb_.response));
    if (p->rb_.state != kRequesterNotConnected) greq(p->rb_, kReqDisconnect);
    // 23 stands in when the last return code is 0, as when the connect went well but the binding
    // was refused.
    console_.message("CL0023", {digits(static_cast<uint32_t>(rc_ != 0 ? rc_ : 23), 4)});
    return;
  }
  TerminalBlock& tb = p->tb_;
  tb.set_terminal_id(id);
  // The start request: a task for the printer, with the printer's name.
  trace_step(kTraceProcess, "P-AI", 0u);
  tb.set_state(3);
  // The storage belongs to the printer's request block, so whatever is left of it goes with the
  // Printer. It has to be filled and hung in the terminal block before the input request below.
  auto* start = static_cast<uint8_t*>(task_get(&p->rb_, 16, kTypeDataStream));
  if (start == nullptr) {
    greq(p->rb_, kReqDisconnect);
    console_.message("CL0024", {"0001"});
    return;
  }
  std::memset(start, 0, 16);
  start[0] = 0xFE;
  tb.request = start;
  tb.request_length = 16;
  tb.set_columns(132);
  tb.set_rows(24);
  std::memcpy(tb.image + TerminalBlock::kExtension, name, 8);
  greq(p->rb_, kReqInput);
  if (p->rb_.response != 0 || p->rb_.state == kRequesterNotConnected) {
    console_.message("CL0022", {digits(p->rb_.response, 3)});
    if (p->rb_.state != kRequesterNotConnected) greq(p->rb_, kReqDisconnect);
    return;
  }
  trace_step(kTraceProcess, "IPrt", reinterpret_cast<const uint8_t*>(id));
  std::memcpy(p->region_bytes_, reinterpret_cast<const uint8_t*>(anchor_.area) + kRegionBytes,
              sizeof p->region_bytes_);
  // Moving the pointer leaves the Printer where it is, so p stays valid. The newest printer
  // becomes the head and is served first in a round.
  chain_.insert(chain_.begin(), std::move(owned));
  lock_area();
  anchor_.area->unbound_terminal = 0;  // the next round looks for another
  unlock_area();
  trace_step(kTraceProcess, "OPrtVfl", 0u);
  p->copies_.open();
  console_.message("CL0020", {tid});
  // The engine needs its set-up before the first request is handled. The answer to the start is
  // handled next, and serve() then goes on asking with the answer code.
  p->engine().set_up();
  p->handle_request();
  serve(p, kReqAnswer);
  work_done_ = true;
}

// The serve loop of one printer; true when a request or answer arrived.
bool PrinterProcess::serve(Printer* p, uint8_t code) {
  trace_step(kTraceProcess, "CNVL", p->id4());
  GlobalRequestBlock& rb = p->rb_;
  Engine<false>& engine = p->engine();
  bool received = false;
  do {
    greq(rb, code);
    // greq() itself may have set this. The loop is left without touching the screen, and finish()
    // prints what the printer still holds.
    if (anchor_.run_mode == 2) break;
    if (rb.response == 0) {
      received = true;
      if (rb.state == kRequesterServed) p->tb_.request_length = 0;
      p->handle_request();
      // Chosen by the state after the request was handled: 11 for a served printer, 10 for one
      // still in conversation.
      code = rb.state == kRequesterServed ? kReqTakeServed : kReqServed;
    } else if (rb.state != kRequesterServed && rb.response != kRespNothing &&
               rb.response != kRespNoWork) {
      // "Nothing" and "no work" merely end the loop and leave the printer connected. Another
      // nonzero response, outside the served state, marks it so that round() frees it.
      engine.set_disconnect_flag(kDisconnectError);
    }
  } while ((rb.state == kRequesterBusy || rb.state == kRequesterServed) && rb.response == 0 &&
           engine.disconnect_flag() == kConnected);
  // Kept for the next round, where a conversation that is not idle resumes with this code instead
  // of testing for work.
  p->code_ = code;
  // Idle means the conversation is over, so its screens print as one batch. Copies kept after a
  // failed print are tried again here.
  if (rb.state == kRequesterIdle && p->copies().count() != 0) p->print();
  trace_step(kTraceProcess, "CNVL", p->id4());
  return received;
}

// Prints before the copies are closed and reports the id before the printer is destroyed. The
// erase at the end deletes the object, so the caller must not use p afterwards.
void PrinterProcess::free_printer(Printer* p) {
  p->print();
  trace_step(kTraceProcess, "DReg", p->id4());
  if (p->rb_.state != kRequesterNotConnected) greq(p->rb_, kReqDisconnect);
  console_.message("CL0021", {p->id()});
  p->copies().close();
  // The entry is without an owner again: the next round looks for it.
  if (anchor_.area != nullptr && loop_state_ == 0) {
    // Skipped once the process is ending, as no further round would look.
    lock_area();
    anchor_.area->unbound_terminal = 0;
    unlock_area();
  }
  for (auto it = chain_.begin(); it != chain_.end(); ++it) {
    if (it->get() == p) {
      chain_.erase(it);
      break;
    }
  }
}

void PrinterProcess::round() {
  RegionArea* area = anchor_.area;
  work_done_ = false;
  if (area->unbound_terminal == 0) look_for_printer();
  if (anchor_.run_mode == 2) {
    loop_state_ = 2;
    return;
  }
  // With no printer in the chain the round makes no request whose response could tell of the end,
  // so the region's state is read directly.
  if (chain_.empty() && (area->region_state == 5 || area->region_state == 6)) {
    loop_state_ = 1;
    return;
  }
  // The printer is only noted here and freed after the loop, because freeing it erases from
  // chain_. The printers behind it wait for the next round, which follows without a sleep.
  Printer* freed = nullptr;
  for (size_t i = 0; i < chain_.size() && anchor_.run_mode != 2; ++i) {
    Printer* p = chain_[i].get();
    GlobalRequestBlock& rb = p->rb_;
    if (rb.state == kRequesterNotConnected) continue;
    uint8_t code = p->code_;
    if (rb.state == kRequesterIdle) {
      code = kReqPickUp;
      // An idle printer should have no request left over. If a length remains, the printer is
      // marked as failed and freed instead of being asked for work.
      if (p->tb_.request_length != 0) {
        p->engine().set_disconnect_flag(kDisconnectError);
      } else {
        greq(rb, kReqTestWork);
      }
    } else {
      rb.response = 0;  // a conversation goes on
    }
    if (p->engine().disconnect_flag() == kConnected && rb.response == 0 && anchor_.run_mode != 2) {
      trace_step(kTraceProcess, "GWRK", p->id4());
      // A conversation whose task has not answered yet is no work: the round may sleep.
      if (serve(p, code)) work_done_ = true;
      if (rb.response == kRespNoWork) rb.response = 0;
    }
    if (rb.response == kRespNothing) rb.response = 0;
    const uint8_t flag = p->engine().disconnect_flag();
    if (flag == kDisconnectRequested || flag == kDisconnectError) {
      trace_step(kTraceProcess, flag == kDisconnectRequested ? "DISC" : "DERR", 0u);
      freed = p;
      break;
    }
  }
  if (freed != nullptr) {
    free_printer(freed);
  } else if (!work_done_ && anchor_.run_mode != 2) {
    trace_step(kTraceProcess, "Wait", 0u);
    default_clock().sleep_ms(static_cast<uint32_t>(options_.sleep_ms));
  }
  if (anchor_.run_mode == 2) loop_state_ = 2;
}

// The printers go before the main connection, and QRVGREQT comes last because each disconnect
// still needs the anchor's routine. free_printer() removes the head, which is what ends the loops.
void PrinterProcess::finish() {
  if (loop_state_ == 2) {
    // What the printers hold is printed before they go.
    while (!chain_.empty()) {
      Printer* p = chain_.front().get();
      trace_step(kTraceProcess, "DISC", p->id4());
      free_printer(p);
    }
    if (main_rb_.state == kRequesterIdle) {
      trace_step(kTraceProcess, "SHUT", 0u);
      greq(main_rb_, kReqDisconnect);
    }
  } else {
    while (!chain_.empty()) free_printer(chain_.front().get());
    if (main_rb_.state == kRequesterIdle) greq(main_rb_, kReqDisconnect);
  }
  if (attached_) {
    int32_t rc = 0;
    (void)call_by_name("QRVGREQT", &rc, &anchor_);
    attached_ = false;
  }
}

// Returns 0 for a region end and a shutdown alike; a nonzero code means that the attach or the
// main connection failed. In the latter case finish() still runs to undo the attach.
int32_t PrinterProcess::run() {
  if (int32_t rc = attach(); rc != 0) return rc;
  if (!connect_main()) {
    finish();
    return rc_ != 0 ? rc_ : 1;
  }
  while (loop_state_ == 0) round();
  finish();
  return 0;
}

}  // namespace qrv::prt
