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
  // Brings the application's screen to the front before a key wait (may do nothing).
  virtual void show_user_screen() = 0;
  // Hands a filled trace request to the trace service.
  virtual void trace(TraceEntry* request) = 0;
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
};

}  // namespace qrv
