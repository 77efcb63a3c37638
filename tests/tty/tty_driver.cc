// Test driver: runs the screen engine on the process's terminal (ncursesw) with a canned
// form and read-after-write '6', and writes the inbound stream to the file named by the
// first argument; "double-byte" as the second runs the double-byte build on a double-byte
// form. Exit code 0 when a stream was written.
#include <cstdio>
#include <cstring>
#include <string>

#include "global/records/anchor.h"
#include "platform/screen/curses_screen.h"
#include "terminal/datastream/datastream.h"
#include "terminal/engine/engine.h"
#include "terminal/engine/heap_host.h"
#include "global/records/terminal_block.h"

namespace {


std::string address(uint32_t a) {
  uint8_t c[2];
  qrv::ds::encode_address(a, c);
  return std::string(reinterpret_cast<char*>(c), 2);
}

// Title (protected, intensified), a red field, a green field, a reverse protected field;
// the cursor in the red field.
std::string canned_form() {
  using namespace std::string_literals;
  return "5B6"s + "\x11" + address(0) + "\x1D" "YCANNED FORM TITLE" +   // X'28'
         "\x11" + address(160) + "\x1D" "-Red:" + "\x10\x02\xC0 \x42\xF2" + std::string(10, '\0') +
         "\x1D-" + "\x11" + address(320) + "\x1D" "-Green:" + "\x10\x02\xC0 \x42\xF4" +
         std::string(10, '\0') + "\x1D-" + "\x11" + address(480) +
         "\x10\x02\xC0-\x41\xF2" "REVERSE FIELD" + "\x1D-" + "\x11" + address(166) + "\x13";
}

// A double-byte field holding two CP932 characters, and the cursor after them.
std::string double_byte_form() {
  using namespace std::string_literals;
  return "5B6"s + "\x11" + address(0) + "\x1D" "YDOUBLE BYTE" + "\x11" + address(80) +
         "\x10\x02\xC0 \x43\x38" + "\x82\xA0\x82\xA2" + std::string(10, '\0') + "\x1D-" +
         "\x11" + address(85) + "\x13";
}

template <bool DoubleByte>
int run(const char* output) {
  std::string error;
  auto device = qrv::open_curses_screen(DoubleByte, 25, 80, &error);
  if (!device) {
    std::fprintf(stderr, "tty_driver: %s\n", error.c_str());
    return 3;
  }
  device->set_up(10);
  qrv::HeapHost host;
  qrv::TerminalBlock tb{};
  tb.clear_image();
  tb.set_terminal_id("TTY1");
  tb.set_rows(24);
  tb.set_columns(80);
  qrv::GlobalRequestBlock grb{};
  grb.state = qrv::kRequesterBusy;
  qrv::EngineBinding b;
  b.terminal = &tb;
  b.request = &grb;
  b.device = device.get();
  b.host = &host;
  qrv::Engine<DoubleByte> engine(b);
  engine.set_up();
  std::string form = DoubleByte ? double_byte_form() : canned_form();
  auto* req = static_cast<uint8_t*>(host.get_task_storage(static_cast<uint32_t>(form.size()), 0xD3));
  std::memcpy(req, form.data(), form.size());
  tb.request = req;
  tb.request_length = static_cast<uint32_t>(form.size());
  engine.process_terminal_request();
  device.reset();
  if (engine.disconnect_flag() == qrv::kDisconnectRequested) {
    FILE* f = std::fopen((std::string(output) + ".hangup").c_str(), "wb");
    if (f != nullptr) std::fclose(f);
    return 0;
  }
  if (tb.request_length == 0) return 1;
  std::string tmp = std::string(output) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return 4;
  std::fwrite(tb.request, 1, tb.request_length, f);
  std::fclose(f);
  return std::rename(tmp.c_str(), output) == 0 ? 0 : 5;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tty_driver OUTPUT [double-byte]\n");
    return 2;
  }
  if (argc > 2 && std::strcmp(argv[2], "double-byte") == 0) return run<true>(argv[1]);
  return run<false>(argv[1]);
}
