// qkn_client: a client of the QKN gateway over any QKN protocol module, for tests.
//
//   qkn_client MODULE SERVER STEP...
//   qkn_client MODULE SERVER screen TEXT...
//
// Each step is the hex of a message to send (its reply, when one comes within the wait, is
// printed as "< hex"), or "-" to print the next message that arrives.
//
// With "screen" the client is a 24 x 80 3270 terminal on the screen engine's in-memory
// screen: it describes itself with X'FA' (its made id printed as "id=XXXX"), types the first
// TEXT and Enter, and serves the gateway's output: each data message is drawn and printed
// ("< hex", "last=0|1" for byte 2 bit 0, the screen as "| row" lines); a read the task waits
// for takes the next TEXT, other output of a running transaction is answered X'FD', and the
// next TEXT starts a new transaction after the last output of one. A keep-alive is printed
// as "keep-alive". The TEXT "@CLEAR" is the CLEAR key. When no TEXT is left
// the client closes (X'FB', answered X'F1'), or after "@HOLD" waits to be killed while the
// task waits for its input.
//
// Exit 0 when every step went, 1 when a send or receive failed, 2 on a bad command line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "global/records/anchor.h"
#include "outside/qkn/qkn.h"
#include "platform/loader/loader.h"
#include "platform/screen/screen.h"
#include "terminal/engine/colour_table.h"
#include "terminal/engine/engine.h"
#include "terminal/engine/heap_host.h"

using namespace qrv;

namespace {

bool from_hex(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    std::string pair = text.substr(i, 2);
    long v = std::strtol(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

void print(const uint8_t* m, uint32_t n) {
  std::printf("<");
  for (uint32_t i = 0; i < n; ++i) std::printf(" %02X", m[i]);
  std::printf("\n");
  std::fflush(stdout);
}


// The in-memory screen; with nothing left to type, a read while the task waits hangs up.
class Screen final : public MemoryScreen {
 public:
  Screen() : MemoryScreen(25, 80) {}
  KeyRecord wait_key() override {
    if (script.empty()) return KeyRecord{kKeyNone, kNoKeyHangUp, 0};
    return MemoryScreen::wait_key();
  }
  bool hold = false;  // at the end, wait to be killed rather than close
  // TEXT and Enter; "@CLEAR" is the CLEAR key, "@HOLD" the wait at the end.
  void type(const std::string& text) {
    if (text == "@HOLD") {
      hold = true;
      return;
    }
    if (text == "@CLEAR") {
      script.push_back(KeyRecord{kKeyFunction, 65, 0});
      return;
    }
    for (char c : text) script.push_back(KeyRecord{kKeyCharacter, static_cast<uint8_t>(c), 0});
    script.push_back(KeyRecord{kKeyCharacter, 10, 0});
  }
};

struct Terminal {
  qkn::QknApi api;
  uint32_t connection = 0;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
  HeapHost host{true};  // no region work: a time-out ends a wait
  Screen screen;
  TerminalBlock tb{};
  GlobalRequestBlock rb{};
  std::vector<uint8_t> area_bytes = std::vector<uint8_t>(sizeof(RegionArea));
  TraceEntry trace{};
  uint8_t colours[kColourTableSize];
  std::unique_ptr<Engine<false>> engine;

  bool send(const uint8_t* m, uint32_t n) {
    return qkn::fold_result(api.send(connection, m, n, nullptr, 0)) == 0;
  }
  // The next message; 0 bytes when the receive failed.
  uint32_t receive() {
    uint32_t length = 0;
    if (qkn::fold_result(api.receive(connection, buffer.data(), static_cast<uint32_t>(buffer.size()), &length,
                                     nullptr, 0)) != 0) {
      return 0;
    }
    return length;
  }
  bool describe() {
    tb.clear_image();
    tb.set_state(2);
    tb.set_rows(24);
    tb.set_columns(80);
    tb.set_second_rows(24);
    tb.set_second_columns(80);
    std::vector<uint8_t> m = {0xFE, 0xFF, 0xFA};
    m.insert(m.end(), tb.image, tb.image + kTerminalImageSize);
    if (!send(m.data(), static_cast<uint32_t>(m.size()))) return false;
    const uint32_t n = receive();
    if (n != 3 + kTerminalImageSize || buffer[2] != 0xF0) return false;
    std::memcpy(tb.image, buffer.data() + 3, kTerminalImageSize);
    std::printf("id=%.4s\n", reinterpret_cast<const char*>(tb.image));
    preset_colour_table(colours);
    EngineBinding b;
    b.terminal = &tb;
    b.request = &rb;
    b.area = reinterpret_cast<RegionArea*>(area_bytes.data());
    b.trace_request = &trace;
    b.colour_table = colours;
    b.device = &screen;
    b.host = &host;
    rb.state = kRequesterIdle;
    engine = std::make_unique<Engine<false>>(b);
    engine->set_up();
    return true;
  }
  // Sends the stream the engine handed back, if any; false when a send failed.
  bool send_handed_back(bool* sent) {
    *sent = tb.request_length != 0 && tb.request != nullptr;
    if (!*sent) return true;
    bool ok = send(tb.request, tb.request_length);
    host.free_task_storage(tb.request);
    tb.request = nullptr;
    tb.request_length = 0;
    return ok;
  }
  void show() {
    for (int r = 0; r < 24; ++r) std::printf("| %s\n", screen.row_text(r).c_str());
    std::fflush(stdout);
  }
  // The operator's turn: the next text typed and Enter, its stream sent; false when no text
  // is left or the send failed.
  bool operator_turn() {
    rb.state = kRequesterIdle;
    if (screen.script.empty() || !engine->wait_for_aid()) return false;
    engine->build_read_modified();
    engine->hand_back();
    bool sent = false;
    return send_handed_back(&sent) && sent;
  }
  // Serves the gateway's output until the texts are used up: each data message is drawn (a
  // read the task waits for takes the next text), answered X'FD' while the transaction goes
  // on, and after the last one of a transaction (byte 2 bit 0) the next text starts another.
  // Then the client closes (X'FB', answered X'F1').
  bool run() {
    if (!operator_turn()) return false;
    for (;;) {
      const uint32_t n = receive();
      if (n == 0) return false;
      print(buffer.data(), n);
      if (n >= 3 && buffer[0] == 0xFE && buffer[1] == 0xFF) {
        if (buffer[2] == 0xF2) {
          std::printf("keep-alive\n");
          continue;
        }
        if (buffer[2] == 0xF1) return true;
        // X'F0' or X'FF': the transaction ended without more output.
        if (!operator_turn()) break;
        continue;
      }
      const bool last = (buffer[2] & 1) != 0;
      std::printf("last=%d\n", last ? 1 : 0);
      auto* request = static_cast<uint8_t*>(host.get_task_storage(n, 0));
      std::memcpy(request, buffer.data(), n);
      if (last) request[2] &= static_cast<uint8_t>(~1);
      tb.request = request;
      tb.request_length = n;
      rb.state = last ? kRequesterIdle : kRequesterBusy;
      // A write followed by a read: drawn and shown first, then the read takes the next text.
      const bool reads = !last && (request[2] & 0x7F) == '6';
      if (reads) request[2] &= 0x80;
      engine->process_terminal_request();
      show();
      if (reads) {
        if (screen.script.empty()) {
          if (screen.hold) {
            std::printf("holding\n");
            std::fflush(stdout);
            for (;;) pause();
          }
          break;
        }
        engine->wait_for_aid();
        if (engine->disconnect_flag() != kConnected) return false;
        engine->build_read_modified();
        engine->hand_back();
      }
      bool sent = false;
      if (!send_handed_back(&sent)) return false;
      if (sent) continue;
      if (last) {
        if (!operator_turn()) break;
        continue;
      }
      const uint8_t ready[3] = {0xFE, 0xFF, 0xFD};
      if (!send(ready, 3)) return false;
    }
    const uint8_t close[3] = {0xFE, 0xFF, 0xFB};
    if (!send(close, 3)) return false;
    for (;;) {
      const uint32_t n = receive();
      if (n == 0) return false;
      print(buffer.data(), n);
      if (n == 3 && buffer[0] == 0xFE && buffer[1] == 0xFF && buffer[2] == 0xF1) return true;
    }
  }
};

int screen_client(qkn::QknApi api, uint32_t connection, int count, char** texts) {
  static Terminal t;
  t.api = api;
  t.connection = connection;
  if (!t.describe()) {
    std::fprintf(stderr, "qkn_client: no X'F0' answer to the description\n");
    return 1;
  }
  for (int i = 0; i < count; ++i) t.screen.type(texts[i]);
  if (!t.run()) {
    std::fprintf(stderr, "qkn_client: the exchange with the gateway failed\n");
    return 1;
  }
  api.drop(connection);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qkn_client MODULE SERVER STEP...\n");
    return 2;
  }
  const bool screen = argc > 3 && std::strcmp(argv[3], "screen") == 0;
  std::vector<std::vector<uint8_t>> steps;
  for (int i = 3; i < argc && !screen; ++i) {
    std::vector<uint8_t> m;
    if (std::strcmp(argv[i], "-") != 0 && (!from_hex(argv[i], &m) || m.empty())) {
      std::fprintf(stderr, "qkn_client: bad step %s\n", argv[i]);
      return 2;
    }
    steps.push_back(m);
  }
  qkn::QknBlock block{};
  int32_t rc = 0;
  if (!call_by_name(argv[1], &rc, &block).ok() || !qkn::has_signature(block)) {
    std::fprintf(stderr, "qkn_client: module %s not usable\n", argv[1]);
    return 1;
  }
  qkn::QknApi api = qkn::api_of(block);
  uint32_t connection = 0;
  uint32_t token = 0;
  int32_t r = qkn::fold_result(api.connect(argv[2], "", &connection, &token, 0));
  if (r == 0 && token != 0) {
    while ((r = qkn::fold_result(api.test(token))) == qkn::kPending) api.wait(10);
  }
  if (r != 0) {
    std::fprintf(stderr, "qkn_client: connect to %s gave %d\n", argv[2], r);
    return 1;
  }
  if (screen) return screen_client(api, connection, argc - 4, argv + 4);
  std::vector<uint8_t> buffer(65536);
  for (const auto& m : steps) {
    if (!m.empty() && qkn::fold_result(api.send(connection, m.data(), static_cast<uint32_t>(m.size()), nullptr, 0)) != 0) {
      std::fprintf(stderr, "qkn_client: send failed\n");
      return 1;
    }
    uint32_t length = 0;
    if (qkn::fold_result(api.receive(connection, buffer.data(), static_cast<uint32_t>(buffer.size()), &length,
                                     nullptr, 0)) != 0) {
      std::fprintf(stderr, "qkn_client: receive failed\n");
      return 1;
    }
    print(buffer.data(), length);
  }
  api.drop(connection);
  return 0;
}
