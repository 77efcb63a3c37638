// Records of the region shared area, byte for byte at their offsets.
//
// The area is mapped at the same address in every process of a region, below 4 GiB, so a
// 4-byte pointer field holds the real address of the record it names. Pointer fields are
// read and written only through Ptr32 (machine order, like the far pointers they stand for);
// other multi-byte fields are big-endian unless the record says machine order. Every field
// type here has alignment 1, so the records overlay the area at any offset.
//
// Later records of the area (table entries, schedule elements, sessions) join this family.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/bytes/bytes.h"
#include "platform/lock/global_lock.h"

namespace qrv {

// --- Field types ---------------------------------------------------------------------------

struct BE16 {
  uint8_t b[2];
  uint16_t get() const { return load_be16(b); }
  void set(uint16_t v) { store_be16(b, v); }
};

struct BE24 {
  uint8_t b[3];
  uint32_t get() const { return load_be24(b); }
  void set(uint32_t v) { store_be24(b, v); }
};

struct BE32 {
  uint8_t b[4];
  uint32_t get() const { return load_be32(b); }
  void set(uint32_t v) { store_be32(b, v); }
};

struct LE16 {
  uint8_t b[2];
  uint16_t get() const { return load_le16(b); }
  void set(uint16_t v) { store_le16(b, v); }
};

struct LE32 {
  uint8_t b[4];
  uint32_t get() const { return load_le32(b); }
  void set(uint32_t v) { store_le32(b, v); }
};

// The 32-bit address of a record of the area as a native pointer, and back. Only records of
// the area (below 4 GiB) have one.
inline uint32_t area_address(const void* p) {
  assert(reinterpret_cast<uintptr_t>(p) <= UINT32_MAX);
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}
template <typename T = uint8_t>
T* from_area_address(uint32_t address) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

// A 4-byte pointer to a record of the area; 0 is null.
template <typename T>
struct Ptr32 {
  uint8_t b[4];
  uint32_t raw() const { return load_le32(b); }
  void set_raw(uint32_t address) { store_le32(b, address); }
  T* get() const { return from_area_address<T>(raw()); }
  void set(const T* p) { set_raw(area_address(p)); }
  void clear() { set_raw(0); }
  explicit operator bool() const { return raw() != 0; }
  T* operator->() const { return get(); }
};

// An opaque non-zero token that only the process that made it resolves to its own record
// (for pointers from the area to process memory; see global/token.h). 0 is none.
struct Token32 {
  uint8_t b[4];
  uint32_t get() const { return load_le32(b); }
  void set(uint32_t v) { store_le32(b, v); }
};

static_assert(sizeof(BE16) == 2 && alignof(BE16) == 1);
static_assert(sizeof(BE24) == 3 && alignof(BE24) == 1);
static_assert(sizeof(BE32) == 4 && alignof(BE32) == 1);
static_assert(sizeof(LE16) == 2 && sizeof(LE32) == 4 && alignof(LE32) == 1);
static_assert(sizeof(Ptr32<int>) == 4 && alignof(Ptr32<int>) == 1);
static_assert(sizeof(Token32) == 4 && alignof(Token32) == 1);

// --- Storage element header and free block ---------------------------------------------------

// The 8 bytes in front of every block of region or task storage.
struct ElementHeader {
  uint8_t type;               // +0 element type
  BE24 length;                // +1 length including the header
  Ptr32<ElementHeader> link;  // +4 next block of the chain the block is on
};
static_assert(sizeof(ElementHeader) == 8);

// A free block of region storage: forward link +4, backward link +8.
struct FreeBlock {
  uint8_t type;               // +0 kTypeFree (the free-list sentinel: 0)
  BE24 length;                // +1
  Ptr32<FreeBlock> next;      // +4
  Ptr32<FreeBlock> prev;      // +8
};
static_assert(sizeof(FreeBlock) == 12);
static_assert(offsetof(FreeBlock, next) == 4 && offsetof(FreeBlock, prev) == 8);

// Element types.
inline constexpr uint8_t kTypeFree = 0xF1;             // free region storage
inline constexpr uint8_t kTypeTaskPcb = 0xF2;          // process control block, task process
inline constexpr uint8_t kTypeTerminalPcb = 0xF3;      // terminal-side connection, terminal entry
inline constexpr uint8_t kTypeHandOver = 0xF4;         // hand-over element, transport message
inline constexpr uint8_t kTypeScheduleTimed = 0xF5;    // schedule element as taken by KJ_SCHD
inline constexpr uint8_t kTypeScheduleReady = 0xF6;    // schedule element ready for a task
inline constexpr uint8_t kTypeRegionTable = 0xF7;      // trace table and table descriptors
inline constexpr uint8_t kTypeExtension = 0xBA;        // extension of a table entry

// --- Storage control block -----------------------------------------------------------------

inline constexpr uint32_t kPageSize = 4096;
inline constexpr uint32_t kMaxPages = 2048;
inline constexpr uint8_t kOnceDone = 0xFF;             // byte 0 after the one-time trace entry

struct StorageControl {
  uint8_t once;                // +0x00 X'FF' once the trace writer's one-time entry is made
  uint8_t reserved_01[3];
  BE16 pages;                  // +0x04 pages of 4096 bytes in the area
  uint8_t reserved_06[2];
  FreeBlock sentinel;          // +0x08 free-list sentinel: type 0, +0x0c first, +0x10 last
  uint8_t reserved_14[12];
  uint8_t page_map[kMaxPages]; // +0x20 byte p-1 for page p: 0 free, 1 in use
};
static_assert(offsetof(StorageControl, pages) == 0x04);
static_assert(offsetof(StorageControl, sentinel) == 0x08);
static_assert(offsetof(StorageControl, sentinel) + offsetof(FreeBlock, next) == 0x0c);
static_assert(offsetof(StorageControl, sentinel) + offsetof(FreeBlock, prev) == 0x10);
static_assert(offsetof(StorageControl, page_map) == 0x20);

// The 11-byte request block of KJ_SCPGET and KJ_SCPFREE, in the caller's memory.
struct StorageRequest {
  LE32 length;                    // +0 length in bytes, machine order
  Ptr32<ElementHeader> address;   // +4 the block (its header)
  uint8_t type;                   // +8 element type
  uint8_t result;                 // +9 KJ_SCPGET: 0 done, 1 no storage
  uint8_t unused;                 // +10
};
static_assert(sizeof(StorageRequest) == 11);
static_assert(offsetof(StorageRequest, address) == 4 && offsetof(StorageRequest, type) == 8);
static_assert(offsetof(StorageRequest, result) == 9);

// --- Trace table ---------------------------------------------------------------------------

// A trace request and a trace entry (the same 24 bytes).
struct TraceEntry {
  uint8_t record;     // +0 2 in the entries the services write; KJ_TRACE keeps the caller's
  uint8_t type;       // +1 component or area
  uint8_t point;      // +2 point within the type
  uint8_t kind;       // +3 1 event, 2 data, 3 entry, 4 exit, 9 error; X'80' without the lock
  BE32 task;          // +4 task number
  BE32 pid;           // +8 process id
  BE32 time;          // +12 time of day hhmmsshh
  uint8_t a[4];       // +16 field A
  uint8_t b[4];       // +20 field B
};
static_assert(sizeof(TraceEntry) == 24);
static_assert(offsetof(TraceEntry, task) == 4 && offsetof(TraceEntry, pid) == 8);
static_assert(offsetof(TraceEntry, time) == 12 && offsetof(TraceEntry, a) == 16);
static_assert(offsetof(TraceEntry, b) == 20);

inline constexpr uint16_t kTraceSlots = 1807;

struct TraceTable {
  uint8_t type;                     // +0 element header: type and length
  BE24 length;
  LE16 next;                        // +4 slot to write next, from 1, machine order
  LE16 count;                       // +6 slots in use, machine order
  TraceEntry slots[kTraceSlots];    // +8 slot n at +8 + 24 * (n - 1)
};
static_assert(offsetof(TraceTable, next) == 4 && offsetof(TraceTable, count) == 6);
static_assert(offsetof(TraceTable, slots) == 8);
static_assert(sizeof(TraceTable) == 43376);

// --- Installed-resource table descriptor ------------------------------------------------------

inline constexpr int kTableBuckets = 67;

// A hashed table: 8-byte header (its link +4 heads a chain of the table's own, e.g. the
// terminal-side connections of the terminal table), 67 bucket heads from +8.
struct TableDescriptor {
  ElementHeader header;                          // +0
  Ptr32<ElementHeader> buckets[kTableBuckets];   // +8 bucket b at +8 + 4 * (b - 1)
};
static_assert(offsetof(TableDescriptor, buckets) == 8);
static_assert(sizeof(TableDescriptor) == 8 + 4 * 67);

// --- Process control block -------------------------------------------------------------------

inline constexpr uint32_t kPcbLength = 80;

struct Pcb {
  ElementHeader header;               // +0x00 type X'F2' or X'F3', link +4
  char name[4];                       // +0x08 terminal id, transaction or system name
  LE32 post_pid;                      // +0x0c region-process blocks: pid to post, 0 = none
  uint8_t reserved_10[8];
  Ptr32<ElementHeader> release_chain; // +0x18 schedule elements kept for later release
  Ptr32<Pcb> next_region_process;     // +0x1c region-process blocks: next one
  Ptr32<ElementHeader> passed_chain;  // +0x20 region-process blocks: elements passed in
  Ptr32<LE32> semaphore;              // +0x24 region-process blocks: their wait semaphore
  uint8_t reserved_28[5];
  uint8_t kind;                       // +0x2d region-process blocks: process kind
  uint8_t binding;                    // +0x2e 0 unbound, 1 terminal, 2 name at +8
  uint8_t state;                      // +0x2f state (class byte); 1 never chosen for work
  LE32 pid;                           // +0x30 owning process, machine order
  Ptr32<Pcb> partner;                 // +0x34 partner block, 0 = free
  Ptr32<ElementHeader> elements;      // +0x38 elements delivered and not yet taken
  Token32 request_block;              // +0x3c the owner's current global request block
  uint8_t permanent[8];               // +0x40 terminal side: not zero for a defined terminal
  BE32 start_time;                    // +0x48 low 32 bits of the owner's start time (ticks)
  LE32 wait_sem;                      // +0x4c the process's wait semaphore
};
static_assert(sizeof(Pcb) == kPcbLength);
static_assert(offsetof(Pcb, name) == 0x08 && offsetof(Pcb, post_pid) == 0x0c);
static_assert(offsetof(Pcb, release_chain) == 0x18);
static_assert(offsetof(Pcb, next_region_process) == 0x1c);
static_assert(offsetof(Pcb, passed_chain) == 0x20 && offsetof(Pcb, semaphore) == 0x24);
static_assert(offsetof(Pcb, kind) == 0x2d && offsetof(Pcb, binding) == 0x2e);
static_assert(offsetof(Pcb, state) == 0x2f && offsetof(Pcb, pid) == 0x30);
static_assert(offsetof(Pcb, partner) == 0x34 && offsetof(Pcb, elements) == 0x38);
static_assert(offsetof(Pcb, request_block) == 0x3c && offsetof(Pcb, permanent) == 0x40);
static_assert(offsetof(Pcb, start_time) == 0x48 && offsetof(Pcb, wait_sem) == 0x4c);

// --- The region shared area --------------------------------------------------------------------

inline constexpr uint8_t kAreaMagic[4] = {'Q', 'R', 'V', 'A'};
inline constexpr uint32_t kAreaLayoutVersion = 1;

// Region states (+0x131).
inline constexpr uint8_t kStateNotStarted = 0;
inline constexpr uint8_t kStateStarting = 1;
inline constexpr uint8_t kStateRunning = 2;
inline constexpr uint8_t kStateShutdownRequested = 3;
inline constexpr uint8_t kStateQuiescing = 4;
inline constexpr uint8_t kStateQuiescing2 = 5;
inline constexpr uint8_t kStateEnded = 6;

// Quiescing or ended: the region takes no new work.
inline constexpr bool region_going_down(uint8_t state) {
  return state == kStateQuiescing || state == kStateQuiescing2 || state == kStateEnded;
}

struct RegionArea {
  uint8_t magic[4];                        // +0x00 kAreaMagic
  BE32 layout_version;                     // +0x04 kAreaLayoutVersion
  uint8_t lock_cell[0x5a];                 // +0x08 the global lock's mutex and its reserve
  uint8_t start_time[6];                   // +0x62 region start time stamp
  Ptr32<RegionArea> self;                  // +0x68 the area's own address
  LE32 get_limit;                          // +0x6c limit of one shared get-storage request
  Ptr32<TraceTable> trace_table;           // +0x70
  uint8_t storage_trace;                   // +0x74 trace switches, 1 = on
  uint8_t request_trace;                   // +0x75 requests, lock, post, wait, KJ_SHUT
  uint8_t participant_trace;               // +0x76
  uint8_t dump_trace;                      // +0x77 dump and table exit entries
  uint8_t queue_trace;                     // +0x78
  uint8_t schedule_trace;                  // +0x79
  uint8_t reserved_7a;
  uint8_t table_trace;                     // +0x7b table entry entries
  uint8_t command_trace;                   // +0x7c
  uint8_t terminal_trace;                  // +0x7d
  uint8_t intercomm_trace;                 // +0x7e
  uint8_t dump_on_wrap;                    // +0x7f dump when the trace table wraps
  uint8_t message_trace;                   // +0x80
  uint8_t qkn_trace;                       // +0x81
  uint8_t reserved_82[0x10];
  uint8_t global_lock[kFsSemSize];         // +0x92 the lock's 14-byte structure
  Ptr32<StorageControl> storage_control;   // +0xa0
  Ptr32<Pcb> bound_chain;                  // +0xa4 task processes bound to a name
  Ptr32<Pcb> region_global;                // +0xa8 the region-global process's block
  Ptr32<Pcb> task_chain;                   // +0xac task processes, the region-global last
  Ptr32<TableDescriptor> terminal_table;   // +0xb0 function 6
  Ptr32<TableDescriptor> connection_alias_index;  // +0xb4 function 11
  Ptr32<TableDescriptor> connection_name_index;   // +0xb8 function 10
  Ptr32<ElementHeader> connection_list;    // +0xbc function 8
  Ptr32<TableDescriptor> transaction_table;  // +0xc0 function 2
  Ptr32<TableDescriptor> program_table;    // +0xc4 function 1
  Ptr32<TableDescriptor> name_table;       // +0xc8 function 13
  uint8_t reserved_cc[4];
  Ptr32<ElementHeader> file_list;          // +0xd0 function 3
  uint8_t reserved_d4[4];
  Ptr32<ElementHeader> td_queue_list;      // +0xd8 function 5
  uint8_t reserved_dc[12];
  Ptr32<ElementHeader> queue_name_list;    // +0xe8 function 4
  Ptr32<ElementHeader> scpget_chain;       // +0xec blocks taken with KJ_SCPGET
  Ptr32<ElementHeader> schedule_chain;     // +0xf0 the region-global schedule chain
  Ptr32<ElementHeader> general_queue;      // +0xf4 work for any free task process
  Ptr32<ElementHeader> bound_queue;        // +0xf8 work for a bound task process
  Ptr32<ElementHeader> dead_chain;         // +0xfc dead processes
  uint8_t reserved_100[4];
  Ptr32<TableDescriptor> enqueue_table;    // +0x104 function 9
  char region_name[8];                     // +0x108 region name, the region's system name
  char system_id[4];                       // +0x110 local system identifier
  BE32 task_counter;                       // +0x114 next task number (relay sequence)
  LE32 terminal_id_counter;                // +0x118
  BE32 session_counter;                    // +0x11c session numbers of the terminal table
  LE32 request_id_counter;                 // +0x120
  Ptr32<char> database_name;               // +0x124 the SIT's database name, NUL-terminated
                                           // in region storage; null: none
  uint8_t reserved_128[4];
  uint8_t database_kind;                   // +0x12c 4 to 8: the database of database_name
  uint8_t database_participant;            // +0x12d
  uint8_t date_form;                       // +0x12e
  uint8_t date_separator;                  // +0x12f
  uint8_t time_separator;                  // +0x130
  uint8_t region_state;                    // +0x131
  uint8_t inquiry_mode;                    // +0x132
  uint8_t reserved_133;
  char inquiry_text[4];                    // +0x134
  uint8_t reserved_138[2];
  char plt_suffix[2];                      // +0x13a program list table of the shutdown
  Ptr32<uint8_t> queue_file_block;          // +0x13c
  BE16 task_processes;                     // +0x140 task processes the region runs
  uint8_t printer_support;                 // +0x142 1 = start the printer process
  uint8_t gateway_tcp;                     // +0x143 QKN gateways to start, 1 = on
  uint8_t gateway_netbios;                 // +0x144
  uint8_t gateway_named_pipes;             // +0x145
  uint8_t gateway_ipx;                     // +0x146
  uint8_t reserved_147;
  Ptr32<Pcb> gateway_pcb[4];               // +0x148 running gateways: TCP, NetBIOS, pipes, IPX
  uint8_t gateway_extra[8];                // +0x158 cleared with them
  uint8_t reserved_160[0x38];
  uint8_t syncpoint_traced;                // +0x198
  uint8_t unbound_terminal;                // +0x199
  uint8_t shutdown_security_mode;          // +0x19a
  uint8_t shutdown_security_key;           // +0x19b
  uint8_t reserved_19c[2];
  BE16 cwa_length;                         // +0x19e length of the common work area
  // +0x1a0 the common work area, as long as +0x19e says.

  uint8_t* cwa() { return reinterpret_cast<uint8_t*>(this) + sizeof(RegionArea); }
  // The lock structure's fields the services trace.
  uint16_t lock_takeover() const { return load_le16(global_lock + kFsSemTakeoverOffset); }
  const uint8_t* lock_word() const { return global_lock + kFsSemDeadPidOffset; }  // +0x9c
};

inline constexpr std::size_t kAreaCwaOffset = 0x1a0;
inline constexpr std::size_t kAreaPrinterCopyOffset = 0x338;  // 14 bytes, inside a long CWA
inline constexpr std::size_t kAreaPrinterCopyLength = 14;
static_assert(sizeof(RegionArea) == kAreaCwaOffset);

static_assert(offsetof(RegionArea, layout_version) == 0x04);
static_assert(offsetof(RegionArea, lock_cell) == kAreaGlobalLockCellOffset);
static_assert(kAreaGlobalLockCellOffset + kGlobalLockCellSize <= offsetof(RegionArea, start_time));
static_assert(offsetof(RegionArea, start_time) == 0x62);
static_assert(offsetof(RegionArea, self) == 0x68);
static_assert(offsetof(RegionArea, get_limit) == 0x6c);
static_assert(offsetof(RegionArea, trace_table) == 0x70);
static_assert(offsetof(RegionArea, storage_trace) == 0x74);
static_assert(offsetof(RegionArea, request_trace) == 0x75);
static_assert(offsetof(RegionArea, participant_trace) == 0x76);
static_assert(offsetof(RegionArea, dump_trace) == 0x77);
static_assert(offsetof(RegionArea, queue_trace) == 0x78);
static_assert(offsetof(RegionArea, schedule_trace) == 0x79);
static_assert(offsetof(RegionArea, table_trace) == 0x7b);
static_assert(offsetof(RegionArea, command_trace) == 0x7c);
static_assert(offsetof(RegionArea, terminal_trace) == 0x7d);
static_assert(offsetof(RegionArea, intercomm_trace) == 0x7e);
static_assert(offsetof(RegionArea, dump_on_wrap) == 0x7f);
static_assert(offsetof(RegionArea, message_trace) == 0x80);
static_assert(offsetof(RegionArea, qkn_trace) == 0x81);
static_assert(offsetof(RegionArea, global_lock) == kAreaGlobalLockOffset);
static_assert(kAreaGlobalLockOffset + kFsSemTakeoverOffset == 0x9a);
static_assert(kAreaGlobalLockOffset + kFsSemDeadPidOffset == 0x9c);
static_assert(offsetof(RegionArea, storage_control) == 0xa0);
static_assert(offsetof(RegionArea, bound_chain) == 0xa4);
static_assert(offsetof(RegionArea, region_global) == 0xa8);
static_assert(offsetof(RegionArea, task_chain) == 0xac);
static_assert(offsetof(RegionArea, terminal_table) == 0xb0);
static_assert(offsetof(RegionArea, connection_alias_index) == 0xb4);
static_assert(offsetof(RegionArea, connection_name_index) == 0xb8);
static_assert(offsetof(RegionArea, connection_list) == 0xbc);
static_assert(offsetof(RegionArea, transaction_table) == 0xc0);
static_assert(offsetof(RegionArea, program_table) == 0xc4);
static_assert(offsetof(RegionArea, name_table) == 0xc8);
static_assert(offsetof(RegionArea, file_list) == 0xd0);
static_assert(offsetof(RegionArea, td_queue_list) == 0xd8);
static_assert(offsetof(RegionArea, queue_name_list) == 0xe8);
static_assert(offsetof(RegionArea, scpget_chain) == 0xec);
static_assert(offsetof(RegionArea, schedule_chain) == 0xf0);
static_assert(offsetof(RegionArea, general_queue) == 0xf4);
static_assert(offsetof(RegionArea, bound_queue) == 0xf8);
static_assert(offsetof(RegionArea, dead_chain) == 0xfc);
static_assert(offsetof(RegionArea, enqueue_table) == 0x104);
static_assert(offsetof(RegionArea, region_name) == 0x108);
static_assert(offsetof(RegionArea, system_id) == 0x110);
static_assert(offsetof(RegionArea, task_counter) == 0x114);
static_assert(offsetof(RegionArea, terminal_id_counter) == 0x118);
static_assert(offsetof(RegionArea, session_counter) == 0x11c);
static_assert(offsetof(RegionArea, request_id_counter) == 0x120);
static_assert(offsetof(RegionArea, database_name) == 0x124);
static_assert(offsetof(RegionArea, database_kind) == 0x12c);
static_assert(offsetof(RegionArea, database_participant) == 0x12d);
static_assert(offsetof(RegionArea, date_form) == 0x12e);
static_assert(offsetof(RegionArea, date_separator) == 0x12f);
static_assert(offsetof(RegionArea, time_separator) == 0x130);
static_assert(offsetof(RegionArea, region_state) == 0x131);
static_assert(offsetof(RegionArea, inquiry_mode) == 0x132);
static_assert(offsetof(RegionArea, inquiry_text) == 0x134);
static_assert(offsetof(RegionArea, plt_suffix) == 0x13a);
static_assert(offsetof(RegionArea, queue_file_block) == 0x13c);
static_assert(offsetof(RegionArea, task_processes) == 0x140);
static_assert(offsetof(RegionArea, printer_support) == 0x142);
static_assert(offsetof(RegionArea, gateway_tcp) == 0x143);
static_assert(offsetof(RegionArea, gateway_ipx) == 0x146);
static_assert(offsetof(RegionArea, gateway_pcb) == 0x148);
static_assert(offsetof(RegionArea, gateway_extra) == 0x158);
static_assert(offsetof(RegionArea, syncpoint_traced) == 0x198);
static_assert(offsetof(RegionArea, unbound_terminal) == 0x199);
static_assert(offsetof(RegionArea, shutdown_security_mode) == 0x19a);
static_assert(offsetof(RegionArea, shutdown_security_key) == 0x19b);
static_assert(offsetof(RegionArea, cwa_length) == 0x19e);

// The area's size in bytes, from its storage control block.
inline uint32_t area_size(const RegionArea* area) {
  return uint32_t{area->storage_control->pages.get()} * kPageSize;
}

// Whether [address, address + length) lies inside the area.
inline bool inside_area(const RegionArea* area, uint32_t address, uint32_t length = 1) {
  uint32_t base = area_address(area);
  uint32_t size = area_size(area);
  return address >= base && address - base < size && length <= size - (address - base);
}

}  // namespace qrv
