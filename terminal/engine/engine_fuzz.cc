// The screen engine fed outbound streams, keys and inbound builds. Input: one byte choosing
// the build (bit 0: double-byte) and the geometry (bits 1-2), then requests, each a 2-byte
// big-endian length, the request's bytes, a key count and that many 3-byte key records.
// Every request is served within the buffers, its storage freed, and the cursor stays on
// the screen; any wait ends with the Enter key the driver adds, or the hang-up after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "global/records/anchor.h"
#include "platform/screen/screen.h"
#include "terminal/engine/engine.h"

namespace {

using namespace qrv;

class FuzzHost : public EngineHost {
 public:
  std::set<uint8_t*> live;
  int polls = 0;
  ~FuzzHost() override {
    for (uint8_t* p : live) delete[] p;
  }
  void* get_task_storage(uint32_t length, uint8_t) override {
    if (length > 1u << 20) return nullptr;
    auto* p = new uint8_t[length == 0 ? 1 : length];
    live.insert(p);
    return p;
  }
  void free_task_storage(void* data) override {
    auto* p = static_cast<uint8_t*>(data);
    if (live.erase(p) != 1) std::abort();  // never handed out, or freed twice
    delete[] p;
  }
  bool poll() override { return ++polls % 64 == 0; }
  void show_user_screen() override {}
  void trace(TraceEntry*) override {}
};

template <typename EngineT>
void run(const uint8_t* data, size_t size, int geometry) {
  static const int kRows[] = {24, 12, 60, 27}, kCols[] = {80, 40, 80, 132},
                   kPhys[] = {25, 12, 61, 28};
  FuzzHost host;
  TerminalBlock tb{};
  GlobalRequestBlock grb{};
  auto area_bytes = std::make_unique<uint8_t[]>(sizeof(RegionArea));
  auto* area = reinterpret_cast<RegionArea*>(area_bytes.get());
  uint8_t colours[kColourTableSize];
  MemoryScreen screen(kPhys[geometry], kCols[geometry]);
  tb.clear_image();
  tb.set_terminal_id("T001");
  tb.set_rows(static_cast<uint8_t>(kRows[geometry]));
  tb.set_columns(static_cast<uint8_t>(kCols[geometry]));
  grb.state = kRequesterBusy;
  preset_colour_table(colours);
  EngineBinding b;
  b.terminal = &tb;
  b.request = &grb;
  b.area = area;
  b.trace_request = nullptr;
  b.colour_table = colours;
  b.device = &screen;
  b.host = &host;
  EngineT engine(b);
  engine.set_up();
  size_t at = 0;
  for (int round = 0; round < 64 && at + 2 <= size; ++round) {
    size_t length = static_cast<size_t>(data[at]) << 8 | data[at + 1];
    at += 2;
    length = std::min(length, size - at);
    // An empty request comes without storage (the engine answers it without freeing any).
    uint8_t* req = nullptr;
    if (length != 0) {
      req = new uint8_t[length];
      host.live.insert(req);
      std::memcpy(req, data + at, length);
    }
    at += length;
    int keys = at < size ? data[at++] : 0;
    for (int k = 0; k < keys && at + 3 <= size; ++k, at += 3) {
      KeyRecord key{data[at], data[at + 1], data[at + 2]};
      // The device's overflow report drops every key typed ahead, the driver's too.
      if (key.type == kKeyNone && key.code == 9) continue;
      screen.script.push_back(key);
    }
    screen.script.push_back(KeyRecord{'3', 10, 0});  // Enter
    screen.script.push_back(KeyRecord{kKeyNone, kNoKeyHangUp, 0});  // when Enter is refused
    grb.state = round % 3 == 2 ? kRequesterIdle : kRequesterBusy;
    tb.request = req;
    tb.request_length = static_cast<uint32_t>(length);
    engine.process_terminal_request();
    screen.script.clear();
    if (engine.cursor_address() >= engine.size()) std::abort();
    // The task side's part: take the inbound stream the engine handed back.
    if (tb.request != nullptr && tb.request_length != 0) {
      if (host.live.count(tb.request) == 0) std::abort();
      host.free_task_storage(tb.request);
    }
    tb.request = nullptr;
    tb.request_length = 0;
    if (!host.live.empty()) std::abort();  // a request's storage was kept
    engine.set_disconnect_flag(kConnected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int geometry = (data[0] >> 1) & 3;
  if ((data[0] & 1) != 0) {
    run<qrv::Engine<true>>(data + 1, size - 1, geometry);
  } else {
    run<qrv::Engine<false>>(data + 1, size - 1, geometry);
  }
  return 0;
}
