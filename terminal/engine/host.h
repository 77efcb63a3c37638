// What the screen engine needs of the program it runs in: the bound records, task storage,
// the poll and show-user-screen hooks, trace, and the screen device.
#pragma once

#include <cstdint>

namespace qrv {

struct TerminalBlock;
struct GlobalRequestBlock;
struct RegionArea;
struct TraceEntry;
class ScreenDevice;

class EngineHost {
 public:
  virtual ~EngineHost() = default;
  // Task storage of `type` for `length` data bytes: the data address, or null when refused.
  virtual void* get_task_storage(uint32_t length, uint8_t type) = 0;
  // Gives back task storage by its data address.
  virtual void free_task_storage(void* data) = 0;
  // Asked on a key-wait time-out with nothing typed outside a conversation: true when the
  // region has work for the terminal (the wait then ends without input).
  virtual bool poll() = 0;
  // Asked on a key-wait time-out in a conversation: true when it cannot go on (the region
  // ended); the wait then ends without input and nothing is handed back.
  virtual bool conversation_ended() { return false; }
  // Brings the application's screen to the front before a key wait (may do nothing).
  virtual void show_user_screen() = 0;
  // Hands a filled trace request to the trace service.
  virtual void trace(TraceEntry* request) = 0;
};

// What a printer adds to the engine. An engine bound with one is a printer: no operator, the
// print line length from each write's WCC, the new-line, carriage-return, end-of-message and
// form-feed characters kept in the displayed screen, and copies of the screen for printing.
class PrinterSide {
 public:
  virtual ~PrinterSide() = default;
  // A write with WCC X'08': a copy of the displayed screen (kPositions bytes, position 1
  // first), with the line length it was written under and whether its first position is
  // the attribute of a non-display field.
  virtual void save_copy(const uint8_t* displayed, int line_length, bool non_display_first) = 0;
  // "$$EOM" at the start of a write's orders: the copies held are printed first.
  virtual void print_saved() = 0;
  // Records of a structured write: X'F0' option text (4 characters, blank padded), X'F3'
  // the printer's name (8).
  virtual void option_text(const uint8_t text[4]) = 0;
  virtual void printer_name(const uint8_t text[8]) = 0;
};

struct EngineBinding {
  TerminalBlock* terminal = nullptr;
  GlobalRequestBlock* request = nullptr;  // its state byte: 2 while the sender waits
  RegionArea* area = nullptr;             // its terminal trace switch gates every trace
  TraceEntry* trace_request = nullptr;
  void* anchor = nullptr;                 // handed to the print module
  const uint8_t* colour_table = nullptr;  // kColourTableSize bytes
  ScreenDevice* device = nullptr;
  EngineHost* host = nullptr;
  uint8_t trace_type = 0x97;
  PrinterSide* printer = nullptr;         // set: the engine runs a printer
};

}  // namespace qrv
