/*
 * Answers the global requests of a task whose own terminal is driven by a screen engine in the
 * same process. greq checks the requester's state and routes each call: conversation requests go
 * to the engine while the task talks to its own terminal, and the others go to greq_service.
 * connect_side makes the terminal side whose chain and identity get_work uses later. get_work
 * looks at the queues, then that chain, and only then at the keyboard. They share one State per
 * process; register_module has to put the anchor there first, or greq answers 8.
 */
#include "terminal/qrve3270/exec_side.h"

#include <cstring>

#include "global/chain.h"
#include "global/greq/greq.h"
#include "global/greq/handover.h"
#include "global/lock.h"
#include "global/process_state.h"
#include "global/storage.h"
#include "global/trace.h"
#include "platform/loader/loader.h"
#include "global/schd/region_time.h"
#include "terminal/engine/engine.h"

namespace qrv::exec {
namespace {

constexpr uint8_t kTraceExec = 0x46;
constexpr uint8_t kTraceSchedule = 0x91;
constexpr uint8_t kTypeBlockCopy = 0xD1;
constexpr uint8_t kTypeTerminalCopy = 0xD9;
constexpr uint8_t kTypeInbound = 0xDA;
// A minimum: connect_side takes sizeof(TerminalBlock) when that is larger.
constexpr uint32_t kTerminalCopyLength = 146;
constexpr uint32_t kInboundLength = 240;
constexpr uint8_t kTypeStarted = 0xF6;
constexpr int kDeviceRows = 25;
constexpr int kDeviceColumns = 80;

// The calls of the engine this module makes, over either build.
class EngineCalls {
 public:
  // The engine is deleted through a pointer to this base, so the destructor has to be virtual.
  virtual ~EngineCalls() = default;
  virtual void process() = 0;
  virtual bool wait() = 0;
  virtual void answer() = 0;  // read modified, handed back
  virtual void status(const char* text) = 0;
  virtual uint8_t disconnect() const = 0;
};

// Fixes the build at compile time behind the virtual calls, so that ensure_engine can choose it
// from a run-time flag. The constructor also sets the engine up, so a stored engine is ready for
// use.
template <bool DB>
class EngineOf final : public EngineCalls {
 public:
  explicit EngineOf(const EngineBinding& b) : e_(b) { e_.set_up(); }
  void process() override { e_.process_terminal_request(); }
  bool wait() override { return e_.wait_for_aid(); }
  void answer() override {
    e_.build_read_modified();
    e_.hand_back();
  }
  void status(const char* text) override {
    e_.set_status_message(text);
    e_.draw_status_line();
  }
  uint8_t disconnect() const override { return e_.disconnect_flag(); }

 private:
  Engine<DB> e_;
};

struct State final : EngineHost {
  GlobalRequestAnchor* anchor = nullptr;
  bool double_byte = false;
  DeviceOpener opener = nullptr;
  // Filled by register_module; the engine gets a pointer to it, so it has to stay in place as long
  // as the engine lives.
  uint8_t colours[kColourTableSize] = {};
  TraceEntry trace_request{};
  // The in-process terminal side: its request block, terminal block and inbound buffer,
  // storage of the module's own owner block.
  GlobalRequestBlock owner{};
  // Both are set by connect_side, and only when the connection succeeded; until then they are null
  // and the users of the side skip it.
  GlobalRequestBlock* side = nullptr;
  TerminalBlock* side_tb = nullptr;
  // The task whose terminal this is, and whether its partner is the in-process side.
  GlobalRequestBlock* task = nullptr;
  // True from the moment get_work returns terminal input until request 6 ends the exchange. While
  // it is true, greq sends requests 5 and 6 to the engine instead of greq_service.
  bool conversing = false;
  bool first_input = true;
  std::unique_ptr<ScreenDevice> screen;
  // Declared after the screen so that it is destroyed first: the engine's binding holds a plain
  // pointer to that device.
  std::unique_ptr<EngineCalls> engine;

  void* get_task_storage(uint32_t length, uint8_t type) override {
    // Storage is charged to the current task, so the engine gets null when there is none.
    return task != nullptr ? task_get(task, length, type) : nullptr;
  }
  void free_task_storage(void* data) override {
    if (task != nullptr) task_free(task, data);
  }
  bool poll() override;
  void show_user_screen() override {}
  void trace(TraceEntry* request) override {
    if (anchor != nullptr && anchor->kj_trace != nullptr) anchor->kj_trace(request);
  }
};

State& st() {
  static State s;
  return s;
}

void trace_request(RegionArea* area, uint8_t point, uint8_t kind, const char* label, uint8_t b0,
                   uint8_t b1, uint8_t b2, uint8_t b3) {
  if (area->request_trace != 1) return;
  // The entry data is four label characters followed by the four bytes, so a label needs at least
  // four characters.
  uint8_t ab[8] = {0, 0, 0, 0, b0, b1, b2, b3};
  std::memcpy(ab, label, 4);
  trace_store(make_trace(kTraceExec, point, kind, ab));
}

// Work this task process may take: its own chain, the general queue (unbound), the in-process
// terminal's chain, a timed element due, or a region going down. Caller holds the lock.
bool work_waiting(RegionArea* area, GlobalRequestBlock* rb) {
  if (rb->pcb->elements || (rb->pcb->binding == 0 && area->general_queue)) return true;
  if (st().side != nullptr && st().side->pcb != nullptr && st().side->pcb->elements) return true;
  return region_going_down(area->region_state) || area->schedule_chain;
}

bool State::poll() {
  // With no task, no area or no lock the answer is false, the same as when no work is waiting.
  if (task == nullptr || anchor == nullptr || anchor->area == nullptr) return false;
  if (lock_area() != 0) return false;
  RegionArea* area = anchor->area;
  bool any = work_waiting(area, task);
  if (!any && area->schedule_chain) {
    area::RegionTime due = area::due_time(area->schedule_chain.get());
    any = due.day < 15 || due.value() <= area::region_now().value();
  }
  unlock_area();
  return any;
}

// The task's terminal block takes the in-process terminal's identity (the id it was
// installed under, once it is).
void take_identity(TerminalBlock* tb) {
  TerminalBlock* side = st().side_tb;
  if (side == nullptr) return;
  const auto* installed = reinterpret_cast<const char*>(st().side->pcb) + 0x08;
  // Runs once: the side's image still starts with four zero bytes, and the process block now has
  // an id. Afterwards the image carries the id and this branch is skipped.
  if (load_be32(side->image) == 0 && load_be32(reinterpret_cast<const uint8_t*>(installed)) != 0) {
    side->set_terminal_id(installed);
    std::memset(side->image + TerminalBlock::kExtension, ' ', 8);
    std::memcpy(side->image + TerminalBlock::kName, installed, 4);
    std::memset(side->image + TerminalBlock::kName + 4, ' ', 4);
    side->set_state(2);
    side->image[0x43] = 1;
  }
  // The whole image is replaced, so the task's own pending transaction is saved around the copy;
  // otherwise synthetic_input could lose the transaction it has to start.
  uint8_t pending[4];
  std::memcpy(pending, tb->image + TerminalBlock::kPendingTransaction, 4);
  std::memcpy(tb->image, side->image, kTerminalImageSize);
  std::memcpy(tb->image + TerminalBlock::kPendingTransaction, pending, 4);
}

// The screen, opened at the first terminal request: the terminal's size from the device.
bool ensure_engine(GlobalRequestBlock* rb) {
  State& s = st();
  // Set even when the engine exists already, because storage requests and poll work on the current
  // task.
  s.task = rb;
  if (s.engine) return true;
  if (!s.screen && s.opener != nullptr) s.screen = s.opener(s.double_byte);
  if (!s.screen) return false;
  int rows = 0, columns = 0;
  s.screen->size(&rows, &columns);
  // A larger device is cut to the limits: 43 by 132 becomes 25 by 80, while 24 by 80 stays as it
  // is.
  if (rows > kDeviceRows) rows = kDeviceRows;
  if (columns > kDeviceColumns) columns = kDeviceColumns;
  TerminalBlock* tb = rb->terminal;
  take_identity(tb);  // the engine shows the terminal's id from its first status line
  exec_side_screen_size(tb, rows, columns);
  // The side's block gets the size as well, since later take_identity calls copy its image over
  // the task's block.
  if (s.side_tb != nullptr) exec_side_screen_size(s.side_tb, rows, columns);
  EngineBinding b;
  b.terminal = tb;
  b.request = rb;
  b.area = s.anchor->area;
  b.trace_request = &s.trace_request;
  b.anchor = s.anchor;
  b.colour_table = s.colours;
  b.device = s.screen.get();
  b.host = &s;
  s.screen->set_up(10);
  if (s.double_byte) {
    s.engine = std::make_unique<EngineOf<true>>(b);
  } else {
    s.engine = std::make_unique<EngineOf<false>>(b);
  }
  return true;
}

// The first input of the process: the synthetic stream that starts the pending transaction.
bool synthetic_input(GlobalRequestBlock* rb) {
  TerminalBlock* tb = rb->terminal;
  auto* stream = static_cast<uint8_t*>(task_get(rb, 15, kTypeDataStream));
  if (stream == nullptr) return false;
  take_identity(tb);
  // The stream is 15 bytes: X'FE' at 0, the four-byte transaction at 3 to 6, and zeros elsewhere.
  std::memset(stream, 0, 15);
  stream[0] = 0xFE;
  uint8_t* pending = tb->image + TerminalBlock::kPendingTransaction;
  // The task's own pending transaction comes first; the side's is used only when that one is zero.
  if (load_be32(pending) == 0 && st().side_tb != nullptr) {
    pending = st().side_tb->image + TerminalBlock::kPendingTransaction;
  }
  std::memcpy(stream + 3, pending, 4);
  // Both copies are cleared after the transaction is in the stream, so neither block can start it
  // a second time.
  std::memset(tb->image + TerminalBlock::kPendingTransaction, 0, 4);
  if (st().side_tb != nullptr) std::memset(st().side_tb->image + TerminalBlock::kPendingTransaction, 0, 4);
  tb->set_state(3);
  tb->request = stream;
  tb->request_length = 15;
  return true;
}

// Takes an element from the in-process terminal's chain to the task (response 10). Caller
// holds the lock.
bool serve_terminal_elements(RegionArea* area, GlobalRequestBlock* rb) {
  GlobalRequestBlock* side = st().side;
  if (side == nullptr || side->pcb == nullptr || !side->pcb->elements) return false;
  ElementHeader* e = greq::take(area, side->pcb);
  if (!greq::copy_to_terminal_chain(area, rb, e)) {
    // The element is already off the chain, so a failed copy puts it back at the front, where it
    // keeps its turn. The result is still true, because response 23 answers the request.
    chain_push_front<4>(side->pcb->elements, e);
    rb->response = 23;
    return true;
  }
  rb->response = 10;
  return true;
}

// Finds the task's next work and reports it in the response. Each pass looks at the queues under
// the lock and then waits for a key without it; a wait that ends without an attention key starts
// another pass, which picks up whatever has been queued since.
void get_work(GlobalRequestBlock* rb) {
  State& s = st();
  RegionArea* area = s.anchor->area;
  s.conversing = false;
  for (;;) {
    if (lock_area() != 0) {
      rb->response = 2;
      return;
    }
    rb->pcb->partner.clear();
    // Copied under the lock, because the response is chosen from it after the lock is given back.
    const uint8_t rs = area->region_state;
    if (region_going_down(rs)) {
      unlock_area();
      rb->response = rs == 6 ? 13 : 12;
      return;
    }
    // Comes before the queue test, so that elements whose time has come can be picked up in this
    // same pass.
    if (area->schedule_chain) delay_check(area, s.anchor);
    if (rb->pcb->elements || (rb->pcb->binding == 0 && area->general_queue)) {
      // The global request service's pick-up finds it at once (the lock is recursive).
      rb->request = 3;
      greq_service(rb);
      unlock_area();
      if (rb->response == 10) rb->terminal->set_state(0);
      return;
    }
    if (serve_terminal_elements(area, rb)) {
      unlock_area();
      return;
    }
    // The lock must not be held from here on: the wait for a key has no fixed end, other processes
    // need the area, and poll takes the lock for itself.
    unlock_area();
    if (!ensure_engine(rb)) {
      rb->response = 2;
      return;
    }
    rb->task_number = area->task_counter.get();
    if (s.first_input) {
      // The first pass to get this far does not wait for a key; the synthetic stream stands in for
      // the input.
      s.first_input = false;
      if (!synthetic_input(rb)) {
        rb->response = 23;
        return;
      }
      rb->state = kRequesterBusy;
      rb->response = 0;
      s.conversing = true;
      return;
    }
    // A disconnected terminal takes no more input; its last status stays on the screen.
    if (s.engine->disconnect() != kConnected) {
      rb->response = 2;
      return;
    }
    rb->state = kRequesterIdle;
    const bool aid = s.engine->wait();
    // Tested again because the terminal can disconnect during the wait; the test comes before the
    // attention key is looked at.
    if (s.engine->disconnect() != kConnected) {
      rb->response = 2;
      return;
    }
    if (aid) {
      // Refreshes the task's block from the side before the answer is built.
      take_identity(rb->terminal);
      s.engine->answer();
      // Busy is the state in which greq accepts requests 5 and 6, and conversing sends them to the
      // engine.
      rb->state = kRequesterBusy;
      rb->response = 0;
      s.conversing = true;
      return;
    }
  }
}

// A request of the task to its in-process terminal.
void converse(GlobalRequestBlock* rb, bool wait) {
  State& s = st();
  if (!ensure_engine(rb)) {
    rb->response = 2;
    return;
  }
  // Request 6 passes wait as false and ends the exchange: the requester goes idle, and a further 5
  // or 6 gets response 7 until request 3 has brought new work. Request 5 leaves the requester busy
  // and the conversation open.
  if (!wait) rb->state = kRequesterIdle;
  s.engine->process();
  if (s.engine->disconnect() == kDisconnectRequested) {
    s.engine->status("TERMINAL DISCONNECTED");
    s.screen->refresh();
  }
  rb->response = 0;
  if (!wait) s.conversing = false;
}

// Connects the in-process terminal side: copies of the caller's records become the requester.
void connect_side(GlobalRequestBlock* rb) {
  State& s = st();
  RegionArea* area = s.anchor->area;
  if (area->region_state == 4 || area->region_state == 5) {
    rb->response = 12;
    return;
  }
  // The three blocks hang on the module's owner block and not on the caller, so they do not depend
  // on the caller's storage chain.
  auto* copy = static_cast<GlobalRequestBlock*>(task_get(&s.owner, sizeof(GlobalRequestBlock), kTypeBlockCopy));
  auto* tb = static_cast<TerminalBlock*>(task_get(&s.owner, sizeof(TerminalBlock) > kTerminalCopyLength
                                                                 ? sizeof(TerminalBlock)
                                                                 : kTerminalCopyLength,
                                                  kTypeTerminalCopy));
  void* inbound = task_get(&s.owner, kInboundLength, kTypeInbound);
  if (copy == nullptr || tb == nullptr || inbound == nullptr) {
    rb->response = 23;
    return;
  }
  *copy = *rb;
  // The storage is raw, so the block is constructed in place before the caller's image is copied
  // in.
  new (tb) TerminalBlock();
  if (rb->terminal != nullptr) std::memcpy(tb->image, rb->terminal->image, kTerminalImageSize);
  tb->extra_data = inbound;
  tb->extra_capacity = kInboundLength;
  copy->terminal = tb;
  // The copied pointer leads to the caller's storage chain; it is cleared so that two blocks do
  // not own the same storage.
  copy->task_storage = nullptr;
  copy->own_byte = 1;
  copy->request = 0;
  greq_service(copy);
  // The service worked on the copy, so its results go back to the caller, which then shares the
  // same process block.
  rb->response = copy->response;
  rb->state = copy->state;
  rb->pcb = copy->pcb;
  rb->requester_class = copy->requester_class;
  if (copy->state != kRequesterNotConnected) {
    s.side = copy;
    s.side_tb = tb;
  }
}

}  // namespace

// Works from the head of the chain and stops at the first element that is not due yet, so it
// relies on the chain being in order of due time.
bool delay_check(RegionArea* area, GlobalRequestAnchor* anchor) {
  const bool on = area->schedule_trace == 1;
  const area::RegionTime now = area::region_now();
  if (on) {
    uint8_t ab[8] = {};
    now.store(ab);
    trace_store(make_trace(kTraceSchedule, 0x01, kKindEntry, ab));
  }
  bool to_terminal = false;
  // The bound ends the loop even if the chain never runs out, since the caller holds the global
  // lock all the while.
  for (int guard = 0; guard < 100000; ++guard) {
    ElementHeader* head = area->schedule_chain.get();
    if (head == nullptr) break;
    if (head->type == kTypeStarted) {
      // The head moves on before the release, as the link cannot be read once the block is given
      // back.
      area->schedule_chain.set_raw(head->link.raw());
      head->link.clear();
      region_release(area, head);
      continue;
    }
    area::RegionTime due = area::due_time(head);
    if (due.day < 15) {
      area::normalise_due_time(area, head, now);
      // The head is read afresh after the due time is normalised, and only then compared with now.
      continue;
    }
    if (due.value() > now.value()) break;
    // Noted before the hand-over, after which the element is no longer this function's to read.
    if (load_be32(reinterpret_cast<const uint8_t*>(area::element_terminal(head))) != 0) to_terminal = true;
    area::hand_over_first(area);
  }
  if (anchor != nullptr) anchor->delay_flag = 0;
  if (on) trace_store(make_trace(kTraceSchedule, 0x02, kKindExit, "Dely    "));
  return to_terminal;
}

int32_t greq(GlobalRequestBlock* rb) {
  State& s = st();
  ProcessState& ps = process_state();
  if (!ps.attached() || s.anchor == nullptr) {
    rb->response = 8;
    return 0;
  }
  RegionArea* area = s.anchor->area;
  rb->response = 0;
  // Only a connected task process with both its blocks takes the paths below; a first connect goes
  // to connect_side and the rest straight to greq_service.
  const bool task = rb->requester_class == kClassTaskProcess && rb->state != kRequesterNotConnected &&
                    rb->pcb != nullptr && rb->terminal != nullptr;
  if (task) {
    trace_request(area, 0x01, kKindEntry, "R-En", rb->request, rb->subcode, rb->requester_class, rb->state);
    switch (rb->request) {
      case 3:
        // Response 7 marks a call out of turn: request 3 while still busy, or 5 and 6 while not
        // busy.
        if (rb->state == kRequesterBusy) {
          rb->response = 7;
        } else {
          get_work(rb);
        }
        break;
      case 5:
      case 6:
        if (rb->state != kRequesterBusy) {
          rb->response = 7;
        } else if (s.conversing) {
          converse(rb, rb->request == 5);
        } else {
          greq_service(rb);
        }
        break;
      case 2:
        if (rb->state == kRequesterBusy) {
          rb->response = 7;
        } else {
          greq_service(rb);
        }
        break;
      default:
        if (s.conversing) {
          rb->response = 2;
        } else {
          greq_service(rb);
        }
        break;
    }
    trace_request(area, 0x02, kKindExit, "R-Ex", rb->request, rb->terminal->state(), rb->response, rb->state);
    return 0;
  }
  if (rb->request == 0 && rb->state == kRequesterNotConnected) {
    connect_side(rb);
    return 0;
  }
  return greq_service(rb);
}

int32_t register_module(GlobalRequestAnchor* anchor, const ServiceEntries& e, bool double_byte,
                        DeviceOpener opener) {
  State& s = st();
  // The transport stays qrvgreq's: this module has none of its own.
  ServiceEntries own = e;
  // Taken from the anchor before fill_anchor writes the entries, so the anchor keeps its
  // transport.
  own.xport = anchor->kj_xport;
  fill_anchor(anchor, own);
  s.anchor = anchor;
  s.double_byte = double_byte;
  s.opener = opener;
  if (anchor->area != nullptr && !process_state().attached()) {
    begin_process_state(anchor->area, anchor, platform_os_calls());
  }
  const uint8_t flag_word[2] = {0, static_cast<uint8_t>(double_byte ? 1 : 0)};
  int32_t rc = 0;
  // QRV0ATTR may fill the colours; when it cannot be called, the preset table is used. It is
  // needed for this one call, so it is cancelled straight after.
  if (!call_by_name("QRV0ATTR", &rc, flag_word, s.colours).ok()) preset_colour_table(s.colours);
  loader().cancel("qrv0attr");
  return 0;
}

ScreenDevice* device() { return st().screen.get(); }

void reset_for_test() {
  State& s = st();
  // The engine goes before the screen it points to, and the side pointers are cleared once the
  // owner's storage, which they lead into, is freed.
  s.engine.reset();
  s.screen.reset();
  task_free_all(&s.owner);
  s.side = nullptr;
  s.side_tb = nullptr;
  s.task = nullptr;
  s.conversing = false;
  s.first_input = true;
  s.anchor = nullptr;
}

}  // namespace qrv::exec
