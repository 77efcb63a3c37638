// The queue-record server of one task process: its file table, the working state of one
// command or entry, and the routines that serve them. Every queue of the region lives in the
// four queue files; the header record of a queue, read with lock, serialises the task
// processes on it.
#pragma once

#include <cstdint>
#include <vector>

#include "global/records/tmp_records.h"
#include "platform/rfh/rfh.h"
#include "resource/queues/queue_records.h"
#include "task/records/command_frame.h"
#include "task/records/exec_vector.h"

namespace qrv::tstd {

using queues::QueueHeader;

// Conditions of the queue commands (EIBRESP) and their response codes (byte 0).
inline constexpr uint32_t kRespIoerr = 17;
inline constexpr uint32_t kRespQzero = 23;
inline constexpr uint32_t kRespQbusy = 25;
inline constexpr uint32_t kRespItemerr = 26;
inline constexpr uint32_t kRespEnddata = 29;
inline constexpr uint32_t kRespQiderr = 44;
inline constexpr uint8_t kRcodeIo = 0x04;
inline constexpr uint8_t kRcodeItem = 0x01;
inline constexpr uint8_t kRcodeArgument = 0x20;
inline constexpr uint8_t kRcodeQid = 0x02;
inline constexpr uint8_t kRcodeBusy = 0xC0;

inline constexpr uint8_t kTraceType = 0x5A;
inline constexpr uint8_t kFileTraceType = 0xC8;
inline constexpr uint8_t kClassQueueData = 0xC0;   // record buffers given to the caller

// One queue file of the table.
struct QueueFile {
  rfh::ControlBlock cb{};
  char logical[8] = {};
  uint8_t number = 0;       // 1 to 4
  uint8_t open = 0;         // 1 once opened in this process
  char name[256] = {};      // the name handed to the handler at open (255, blank padded)
  // The record buffer: the file's maximum record length + 4, kept with the file so that a
  // file with a larger maximum never writes past the buffer of a smaller one.
  std::vector<uint8_t> buffer;
  uint16_t max_length = 0;
};

struct Server {
  ExecVector* vector = nullptr;  // kept at registration
  QueueFile files[queues::kQueueFiles];
};
Server& server();

// The state of one command or entry. Everything is reset at its start.
class Work {
 public:
  explicit Work(ExecVector* v);

  ExecVector* v;
  GlobalRequestAnchor* anchor;
  GlobalRequestBlock* block;
  RegionArea* area;
  vosk_eib* eib;
  int32_t rc = 0;                  // code of the last call made

  QueueFile* file = nullptr;       // the file of the queue in hand
  QueueHeader header{};            // the working header
  uint16_t data_length = 0;        // to write; on a read the caller's, then the item's
  uint8_t* data = nullptr;         // write source or read target
  void** locate_target = nullptr;  // the caller's pointer variable in locate mode
  bool locate = false;
  bool no_suspend = false;
  bool create = false;
  bool existed = false;            // the header read found the header (did not create it)
  uint16_t moved = 0;

  uint32_t resp() const { return vosk_be32(eib->eibresp); }
  void respond(uint32_t resp, uint8_t rcode);
  // IOERR X'04' with a 5-character reason in response code bytes 1-5.
  void io_error(const char* reason5 = nullptr);
  void clear_response();

  uint8_t file_switch() const { return area != nullptr ? area->queue_trace : 0; }
  uint8_t command_switch() const { return area != nullptr ? area->command_trace : 0; }
  void trace(uint8_t on, uint8_t point, uint8_t kind, const void* ab8,
             uint8_t type = kTraceType) const;
  // The 8 label bytes: 4 bytes of text, then 4 of `b`.
  void trace_label(uint8_t on, uint8_t point, uint8_t kind, const char* text4,
                   const void* b4) const;

  void set_queue(uint8_t type, const char name[8]);
  // The key in the record buffer.
  queues::QueueKey* key() const { return reinterpret_cast<queues::QueueKey*>(file->buffer.data()); }
};

// --- Files (files.cc) ------------------------------------------------------------------------

// Makes file `number` the file in hand, opening it first when needed: false with IOERR
// X'04' when it cannot be opened (the next command tries again).
bool use_file(Work& w, uint8_t number);
// One operation of the record file handler on the file in hand, traced; the status.
const char* file_op(Work& w, uint16_t operation);
// The termination call: closes every open file; the code of the last close.
int32_t close_files(Work& w);

// --- Record primitives (primitives.cc) -------------------------------------------------------

void header_read(Work& w);
// Whether the working header's record is in the file, read without a lock.
bool header_exists(Work& w);
void item_write(Work& w);
void item_read(Work& w, uint16_t item);
void record_delete(Work& w);
void header_rewrite(Work& w);
void unlock(Work& w);
// After a successful header read: the items from `first` to the count, then the header.
void delete_queue(Work& w, uint16_t first);

// --- Location (locate.cc) --------------------------------------------------------------------

// The temporary-storage queue `name`: the file in hand, or the definition of a remote queue
// in *remote (nothing else done), or a response set (false).
bool locate_ts(Work& w, const char name[8], const QueueNameEntry** remote);
// The transient-data queue `name` (4 characters): as locate_ts; *definition the queue's
// definition or null for a queue without one.
bool locate_td(Work& w, const char name[4], const TdQueueEntry** definition,
               const TdQueueEntry** remote);

// --- Commands (commands.cc, ts.cc, td.cc) ----------------------------------------------------

// One queue command through the command frame.
void queue_command(Command& c);

// The local commands, with the argument list the command works on.
struct Args {
  void** list;
  uint8_t o6;
  bool has(int n) const { return list[n] != nullptr; }
  template <typename T = uint8_t>
  T* at(int n) const { return static_cast<T*>(list[n]); }
  uint16_t be16_of(int n) const { return vosk_be16(at(n)); }
  void set_be16(int n, uint16_t value) const {
    if (has(n)) vosk_set_be16(at(n), value);
  }
};
void ts_write(Work& w, const Args& a);
void ts_read(Work& w, const Args& a);
void ts_delete(Work& w);
void td_write(Work& w, const Args& a, const TdQueueEntry* definition);
void td_read(Work& w, const Args& a);
void td_delete(Work& w);

}  // namespace qrv::tstd
