// A test host for the screen engine: task storage from the heap, a scripted poll, recorded
// traces, an in-memory screen and the records the engine is bound to.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "global/records/anchor.h"
#include "platform/screen/screen.h"
#include "terminal/datastream/datastream.h"
#include "terminal/engine/engine.h"
#include "global/records/terminal_block.h"

namespace qrv::enginetest {

using Bytes = std::vector<uint8_t>;

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Buffer address as its two code-table characters.
inline std::string A(uint32_t address) {
  // The result is always two bytes long, so it can be joined straight into a request string.
  uint8_t c[2];
  ds::encode_address(address, c);
  return std::string(reinterpret_cast<char*>(c), 2);
}

class TestHost : public EngineHost {
 public:
  // Storage handed out and not yet freed. What is left after a request was kept by the engine or
  // waits as a reply.
  std::set<uint8_t*> live;
  // Makes get_task_storage return null, which leads hand_back to its "nost" trace and a
  // disconnect.
  bool refuse_storage = false;
  bool work_pending = false;
  bool region_ended = false;
  int polls = 0;
  int end_checks = 0;
  int shows = 0;
  std::vector<TraceEntry> traces;

  ~TestHost() override {
    for (uint8_t* p : live) delete[] p;
  }
  void* get_task_storage(uint32_t length, uint8_t) override {
    if (refuse_storage) return nullptr;
    // Even a zero length gets one byte, so every block has an address of its own to track.
    auto* p = new uint8_t[length == 0 ? 1 : length];
    live.insert(p);
    return p;
  }
  void free_task_storage(void* data) override {
    auto* p = static_cast<uint8_t*>(data);
    // On failure the assertion returns from the function, so an unknown pointer is not deleted.
    ASSERT_EQ(live.count(p), 1u) << "freeing storage that was never handed out";
    live.erase(p);
    delete[] p;
  }
  bool poll() override {
    ++polls;
    return work_pending;
  }
  bool conversation_ended() override {
    ++end_checks;
    return region_ended;
  }
  void show_user_screen() override { ++shows; }
  // Copied, because the engine clears and reuses its one request record.
  void trace(TraceEntry* request) override { traces.push_back(*request); }

  bool traced(const char* label) const {
    for (const TraceEntry& t : traces) {
      // Compares the first four bytes only, so the label must have at least four characters, as
      // "RMOD" has.
      if (std::memcmp(t.a, label, 4) == 0) return true;
    }
    return false;
  }
};

// The engine on a screen of `physical_rows` x `physical_columns` for a terminal of
// `rows` x `columns`.
template <typename EngineT>
struct Rig {
  TestHost host;
  TerminalBlock tb{};
  GlobalRequestBlock grb{};
  // Declared before the area pointer, which the constructor takes from it; members are initialised
  // in declaration order.
  std::unique_ptr<uint8_t[]> area_bytes;
  RegionArea* area;
  TraceEntry trace_request{};
  uint8_t colours[kColourTableSize];
  MemoryScreen screen;
  // Declared last, so it is destroyed first, while the host, screen and records it is bound to
  // still exist.
  std::unique_ptr<EngineT> engine;

  // The defaults leave one spare row for the status line; equal row counts give the overlaid form.
  Rig(int rows = 24, int columns = 80, int physical_rows = 25, int physical_columns = 80)
      : area_bytes(new uint8_t[sizeof(RegionArea)]()),
        area(reinterpret_cast<RegionArea*>(area_bytes.get())),
        screen(physical_rows, physical_columns) {
    tb.clear_image();
    tb.set_terminal_id("T001");
    tb.set_rows(static_cast<uint8_t>(rows));
    tb.set_columns(static_cast<uint8_t>(columns));
    grb.state = kRequesterBusy;
    // Without this the engine records no traces and traced() finds nothing.
    area->terminal_trace = 1;
    preset_colour_table(colours);
    // Entry 18 is green's reverse form. It has to be set before the engine is built, since the
    // constructor copies the table.
    colours[18] = 0x20;
    EngineBinding b;
    b.terminal = &tb;
    b.request = &grb;
    b.area = area;
    b.trace_request = &trace_request;
    b.colour_table = colours;
    b.device = &screen;
    b.host = &host;
    engine = std::make_unique<EngineT>(b);
    // The constructor leaves the geometry unset, so this must come before any request.
    engine->set_up();
  }

  // Runs one request in the given requester state.
  void run(const Bytes& request, uint8_t state = kRequesterBusy) {
    grb.state = state;
    auto* p = new uint8_t[request.empty() ? 1 : request.size()];
    // The request is entered as if the host had handed it out, so that free_task_storage accepts
    // it when the engine frees it.
    host.live.insert(p);
    if (!request.empty()) std::memcpy(p, request.data(), request.size());
    tb.request = p;
    tb.request_length = static_cast<uint32_t>(request.size());
    engine->process_terminal_request();
  }
  void run(const std::string& request, uint8_t state = kRequesterBusy) { run(B(request), state); }

  // Takes the inbound stream out of the terminal block (the task side's part).
  Bytes take_reply() {
    Bytes out;
    if (tb.request != nullptr && tb.request_length != 0) {
      out.assign(tb.request, tb.request + tb.request_length);
      // The reply belongs to whoever takes it from the terminal block, so it is freed here once
      // copied.
      host.free_task_storage(tb.request);
    }
    tb.request = nullptr;
    // hand_back refuses to store a stream while this length is not zero.
    tb.request_length = 0;
    return out;
  }

  void keys(const std::vector<KeyRecord>& ks) {
    // Keys queue up in the script, so they must be added before the run that is to read them.
    for (const KeyRecord& k : ks) screen.script.push_back(k);
  }
  void type(const std::string& text) {
    for (char c : text) screen.script.push_back(KeyRecord{'3', static_cast<uint8_t>(c), 0});
  }

  std::string row(int r) const { return screen.row_text(r); }
  // The received bytes of positions from..to as text (X'00' as '.').
  std::string received(int from, int to) const {
    std::string s;
    for (int p = from; p <= to; ++p) {
      // Reads what the engine would send inbound, not what the screen shows; row() gives the
      // latter.
      uint8_t b = engine->received(p);
      s.push_back(b == 0 ? '.' : static_cast<char>(b));
    }
    return s;
  }
};

inline KeyRecord Fn(uint8_t code) { return KeyRecord{'1', code, 0}; }
// Enter is a type '3' record like typed text, with code 10, not a function key as those below are.
inline const KeyRecord kEnterKey{'3', 10, 0};
inline const KeyRecord kTab = Fn(47), kBackTab = Fn(48), kHome = Fn(46), kNewLine = Fn(41);
inline const KeyRecord kLeft = Fn(42), kRight = Fn(43), kUp = Fn(44), kDown = Fn(45);
inline const KeyRecord kEraseEof = Fn(54), kEraseInput = Fn(56), kReset = Fn(53);
inline const KeyRecord kInsert = Fn(51), kDelete = Fn(52), kClear = Fn(65);
inline const KeyRecord kPA1 = Fn(71), kPF1 = Fn(1), kPF13 = Fn(61), kStatusMode = Fn(120);
inline const KeyRecord kHangUp{'9', 2, 0};

}  // namespace qrv::enginetest
