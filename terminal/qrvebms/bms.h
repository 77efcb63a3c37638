// qrvebms: the terminal-control commands and the terminal side of a task's life (task start
// and syncpoint), with the hand-over of terminal requests through the global request
// service. One module state per task process.
#pragma once

#include <cstdint>

#include "task/records/command_frame.h"
#include "task/records/exec_vector.h"
#include "global/records/terminal_block.h"

namespace qrv::bms {

inline constexpr uint32_t kStreamSize = 10000;
// The most data a send carries: the stream buffer less the three header bytes.
inline constexpr int64_t kMaxSendData = kStreamSize - 3;

// Task storage classes of the module.
inline constexpr uint8_t kClassRequest = 0xD3;
inline constexpr uint8_t kClassReceive = 0xDE;

// Trace type of the module.
inline constexpr uint8_t kTraceBms = 'X';

struct ModuleState {
  ExecVector* vector = nullptr;
  uint8_t stream[kStreamSize] = {};  // bytes 0-2 the request header
  uint8_t bms_rows = 0;
  uint8_t bms_columns = 0;
};
ModuleState& state();

// The records the entries work on, established afresh at every call.
struct Frame {
  ExecVector* v = nullptr;
  GlobalRequestAnchor* anchor = nullptr;
  GlobalRequestBlock* block = nullptr;
  RegionArea* area = nullptr;
  vosk_eib* eib = nullptr;
  TerminalBlock* tb = nullptr;
  bool ok() const { return v != nullptr && anchor != nullptr && block != nullptr && tb != nullptr; }
};
Frame frame();

// Traces while the region's command trace switch is 1.
void trace(const Frame& f, uint8_t point, uint8_t kind, const void* ab8);
void trace(const Frame& f, uint8_t point, uint8_t kind, const char* label8);

// Hand-over. Accumulate: false when no task storage was obtained (the flags stay as they
// were). Send and receive: the answer is in the stream buffer afterwards with its length;
// false when no storage was obtained for a read request.
bool accumulate(const Frame& f, const uint8_t* request, uint32_t length);
bool send_and_receive(const Frame& f, uint8_t read_command, uint32_t* answer_length);
// Hand over with request 5 or 6: true when the terminal side answered with response 0.
bool hand_over(const Frame& f, uint8_t request_code);

// The commands of KJXTCPAP.
void send(Command& c);
void receive(Command& c);
void erase_all_unprotected(Command& c);
void print(Command& c);
void disconnect(Command& c);

// Every pointer handed back to the application: a native pointer, null 0.
inline void return_pointer(void* field, const void* p) { std::memcpy(field, &p, sizeof p); }

}  // namespace qrv::bms
