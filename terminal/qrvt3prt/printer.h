// The printer process: the terminal side of every 3270 printer of one region. It finds the
// printer terminals the region installed, connects each with a request block of its own,
// runs their terminal requests on a printer screen each and prints what the tasks ask to
// have printed. One thread; rounds that sleep a second when no printer had work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "global/records/anchor.h"
#include "global/records/region_area.h"
#include "global/records/tmp_records.h"
#include "global/records/terminal_block.h"
#include "platform/screen/screen.h"
#include "platform/vfile/vfile.h"
#include "terminal/engine/engine.h"
#include "terminal/qrvt3prt/print_copies.h"
#include "terminal/qrvt3prt/print_sink.h"

namespace qrv::prt {

// Trace types: the process's steps, screen steps, the print file.
inline constexpr uint8_t kTraceProcess = 0x23;
inline constexpr uint8_t kTraceScreen = 0x90;
inline constexpr uint8_t kTracePrint = 0xB0;

// What the process needs of the program around it: messages by key with inserts (shown on
// the console and logged), and the sink of each printer.
class Console {
 public:
  virtual ~Console() = default;
  virtual void message(const char* key, const std::vector<std::string>& inserts) = 0;
};
using SinkFactory = std::function<std::unique_ptr<PrintSink>(const std::string& terminal_id)>;

class PrinterProcess;

// One printer: its request block and terminal block, its screen and its copies.
class Printer final : public EngineHost, public PrinterSide {
 public:
  Printer(PrinterProcess& process, const char id[4], const char name[8]);
  ~Printer() override;

  const std::string& id() const { return id_; }
  const uint8_t* id4() const { return id4_; }  // the terminal id as the block holds it
  GlobalRequestBlock& block() { return rb_; }
  TerminalBlock& terminal() { return tb_; }
  Engine<false>& engine() { return *engine_; }
  Copies& copies() { return copies_; }
  PrintSink& sink() { return *sink_; }
  const uint8_t* option() const { return option_; }
  const uint8_t* name() const { return name_; }
  // The request in the terminal block, on the printer screen.
  void handle_request();
  // Prints the copies held; the batch's return code.
  int print();

  // EngineHost.
  void* get_task_storage(uint32_t length, uint8_t type) override;
  void free_task_storage(void* data) override;
  bool poll() override { return false; }
  void show_user_screen() override {}
  void trace(TraceEntry* request) override;
  // PrinterSide.
  void save_copy(const uint8_t* displayed, int line_length, bool non_display_first) override;
  void print_saved() override { print(); }
  void option_text(const uint8_t text[4]) override;
  void printer_name(const uint8_t text[8]) override;

 private:
  PrinterProcess& process_;
  std::string id_;
  uint8_t id4_[4] = {' ', ' ', ' ', ' '};
  GlobalRequestBlock rb_{};
  TerminalBlock tb_{};
  uint8_t extra_[256] = {};
  uint8_t region_bytes_[14] = {};
  uint8_t option_[4] = {' ', ' ', ' ', ' '};
  uint8_t name_[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  uint8_t code_ = 5;  // the request code a conversation goes on with
  TraceEntry trace_{};
  MemoryScreen device_{26, 132};
  std::unique_ptr<Engine<false>> engine_;
  Copies copies_;
  std::unique_ptr<PrintSink> sink_;
  friend class PrinterProcess;
};

struct ProcessOptions {
  uint32_t key = 0;          // the region shared area's key
  SinkFactory sink;          // the print sink of a printer by its terminal id
  int sleep_ms = 1000;       // after a round without work
};

class PrinterProcess {
 public:
  PrinterProcess(ProcessOptions options, Console& console);
  ~PrinterProcess();

  // Attach, the main connection, rounds until the region ends or shuts down, and the end.
  // Returns the process's return code.
  int32_t run();

  GlobalRequestAnchor& anchor() { return anchor_; }
  VirtualFiles& files() { return *files_; }
  Console& console() { return console_; }
  const ProcessOptions& options() const { return options_; }
  void trace_step(uint8_t type, const char* label, uint32_t value);
  void trace_step(uint8_t type, const char* label, const uint8_t data4[4]);

 private:
  int32_t attach();
  bool connect_main();
  void round();
  void finish();
  void look_for_printer();
  void start_printer(const char id[4], const char name[8], TerminalEntry* defined);
  void free_printer(Printer* p);
  bool serve(Printer* p, uint8_t code);
  void greq(GlobalRequestBlock& rb, uint8_t code);
  bool bind(Printer* p, TerminalEntry* defined);

  ProcessOptions options_;
  Console& console_;
  GlobalRequestAnchor anchor_{};
  uint32_t rc_area_ = 0;
  GlobalRequestBlock main_rb_{};
  TerminalBlock main_tb_{};
  std::vector<std::unique_ptr<Printer>> chain_;  // head first
  std::unique_ptr<VirtualFiles> files_;
  int loop_state_ = 0;  // 1 end, 2 shutdown
  bool work_done_ = false;
  bool attached_ = false;
  int32_t rc_ = 0;
  TraceEntry trace_{};
};

}  // namespace qrv::prt
