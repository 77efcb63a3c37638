// qrvebms: the terminal-control commands and the terminal side of a task's life (task start
// and syncpoint), with the hand-over of terminal requests through the global request
// service. One module state per task process.
#pragma once

#include <cstdint>
#include <cstring>

#include "global/records/terminal_block.h"
#include "task/records/command_frame.h"
#include "task/records/exec_vector.h"
#include "terminal/qrvebms/mapset.h"

namespace qrv::bms {

inline constexpr uint32_t kStreamSize = 10000;
// The most data a send carries: the stream buffer less the three header bytes.
inline constexpr int64_t kMaxSendData = kStreamSize - 3;

// Task storage classes of the module.
inline constexpr uint8_t kClassRequest = 0xD3;
inline constexpr uint8_t kClassReceive = 0xDE;
inline constexpr uint8_t kClassTables = 0xC5;

// BMS conditions.
inline constexpr uint32_t kRespIllogic = 21;
inline constexpr uint32_t kRespRetpage = 32;
inline constexpr uint32_t kRespIoerr = 35;
inline constexpr uint32_t kRespMapfail = 36;
inline constexpr uint32_t kRespOverflow = 40;

// Pages of one SET message: the page table's 4-byte entries and the set table's pointers.
inline constexpr uint32_t kMaxPages = 127;
inline constexpr uint32_t kPageTableSize = 512;
inline constexpr uint32_t kSetTableSize = kMaxPages * sizeof(void*);

// Delivery bits of option byte 6.
inline constexpr uint8_t kDeliverQueue = 0x40;
inline constexpr uint8_t kDeliverSet = 0x20;

// The page message of BMS output, alive for the task process.
struct PageState {
  bool build = false;        // a page message is being accumulated
  char mode = ' ';           // 'm' maps, 't' text
  char request_id[2] = {'*', '*'};
  uint8_t delivery = 0;      // kDeliverQueue, kDeliverSet
  uint16_t page = 1;
  int current_line = 1, next_line = 1;
  int left[2] = {1, 81}, right[2] = {1, 81};   // column bounds of the current line group
  char previous_kind = 'n';
  char overflow = 'n';
  bool erase = false, erase_unprotected = false;
  uint32_t length = 3;       // bytes of the stream buffer in use (the header included)
  uint16_t symbolic_cursor = 0xFFFF;
  // Text pages.
  int text_line = 0;
  int trailer_lines = 0;
  // SET delivery.
  uint8_t* page_table = nullptr;
  void** set_table = nullptr;
  uint32_t set_next = 1;     // next free position of the set table (1, 5, 9, ...)
  bool restart_due = true;
  bool paged = false;        // a page of this message went to the page queue
};

// Trace type of the module.
inline constexpr uint8_t kTraceBms = 'X';

struct ModuleState {
  ExecVector* vector = nullptr;
  uint8_t stream[kStreamSize] = {};  // bytes 0-2 the request header
  uint8_t bms_rows = 0;
  uint8_t bms_columns = 0;
  PageState page;
  MapsetReader mapsets;
  LoadedMap map;
  uint8_t work[kStreamSize] = {};  // scratch for a relocated stream block
  bool conversation_lost = false;  // the terminal or the region ended during the conversation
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
// false when no storage was obtained for a read request, or (*terminal_lost set) when the
// conversation is lost (state().conversation_lost: the terminal went away or the region ended
// while the task waited; nothing is received then, nor at any later receive of the task).
bool accumulate(const Frame& f, const uint8_t* request, uint32_t length);
bool send_and_receive(const Frame& f, uint8_t read_command, uint32_t* answer_length, bool* terminal_lost);
// Hand over with request 5 or 6: true when the terminal side answered with response 0.
bool hand_over(const Frame& f, uint8_t request_code);

// A task whose principal facility is a conversation (remote.cc): its terminal requests go
// over the conversation; at the task's end the conversation is ended and its session given
// back. KJX62SRV accepts such a conversation.
bool conversation_request(const Frame& f, uint8_t request_code);
bool shipped_request(const Frame& f, uint8_t request_code);
void end_principal_conversation(const Frame& f);
int32_t KJX62SRV_entry();

// The commands of KJXTCPAP.
void send(Command& c);
void receive(Command& c);
void erase_all_unprotected(Command& c);
void print(Command& c);
void disconnect(Command& c);

// BMS commands (KJXBMSAP).
void send_map(Command& c);
void send_control(Command& c);
void send_page(Command& c);
void purge_message(Command& c);
void receive_map(Command& c);
void send_text(Command& c);
// Send page of a text message: its trailer (argument 9) after the last line.
void text_trailer(Command& c);
// The platform's input translation of terminal input (upper case).
void input_translation(uint8_t* p, uint32_t n);

// The page message (page.cc).
int rows();
int columns();
// Begins or continues the page message for a command of build mode `mode` (' ' matches
// any); false after the common refusal.
bool begin_output(Command& c, char mode);
void reset_buffer();
// The common refusal: INVREQ, response code 1, the page message purged.
void refuse(Command& c);
void purge(Command& c);
// Outputs the page in the stream buffer by the message's delivery; false when the command
// has been given a condition that ends it.
bool output_page(Command& c);
// Ends the page message as send page does (the last page output); no hand-off.
void finish_message(Command& c);
// SET: the page table through argument 3 (RETPAGE), or null when no page is stored.
void return_pages(Command& c);
uint8_t wcc_bits(const Command& c, const uint8_t* map_header);
bool overflow_handler(const Command& c);
// Looks the map up: false with MAPFAIL (the page message purged when one is built).
bool lookup_map(Command& c);
// Restarts the page and set tables of a SET message.
void restart_tables();

// Appends to the stream buffer; false (nothing appended) when it would pass its end.
bool append(const void* data, uint32_t n);
inline bool append_byte(uint8_t b) { return append(&b, 1); }
bool append_address(uint8_t order, uint32_t address);

// Every pointer handed back to the application: a native pointer, null 0.
inline void return_pointer(void* field, const void* p) { std::memcpy(field, &p, sizeof p); }

}  // namespace qrv::bms
