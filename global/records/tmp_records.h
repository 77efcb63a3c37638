// Records of the installed-resource tables (KJ_TMP): the installed entries of every table,
// byte-exact in the region shared area with the fields their installers and readers use,
// the service's own shared blocks (enqueue owner and waiter, session waiter, participant
// copy and collector), its task-storage records, and the request's constants.
//
// Every entry starts with the storage element header; an image handed to an add has room
// for it, and the service writes its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "global/records/region_area.h"
#include "global/records/tmp_request.h"

namespace qrv {

// --- Functions, operations, key classes, results --------------------------------------------

inline constexpr uint8_t kTmpPrograms = 1;
inline constexpr uint8_t kTmpTransactions = 2;
inline constexpr uint8_t kTmpFiles = 3;
inline constexpr uint8_t kTmpQueueNames = 4;
inline constexpr uint8_t kTmpTdQueues = 5;
inline constexpr uint8_t kTmpTerminals = 6;
inline constexpr uint8_t kTmpTimed = 7;
inline constexpr uint8_t kTmpConnections = 8;
inline constexpr uint8_t kTmpEnqueue = 9;
inline constexpr uint8_t kTmpConnectionNames = 10;
inline constexpr uint8_t kTmpConnectionAliases = 11;
inline constexpr uint8_t kTmpSessions = 12;
inline constexpr uint8_t kTmpNames = 13;
inline constexpr uint8_t kTmpParticipants = 14;

inline constexpr uint8_t kOpAdd = 1;
inline constexpr uint8_t kOpDelete = 2;
inline constexpr uint8_t kOpFind = 3;
inline constexpr uint8_t kOpBrowse = 4;
inline constexpr uint8_t kOpSpecial = 5;
inline constexpr uint8_t kOpEnqUowWait = 6;      // mode 0 (unit of work), waits
inline constexpr uint8_t kOpEnqTaskWait = 7;     // mode 1 (task), waits
inline constexpr uint8_t kOpEnqUow = 8;          // mode 0, no wait
inline constexpr uint8_t kOpEnqTask = 9;         // mode 1, no wait
inline constexpr uint8_t kOpDeqUow = 0x0A;
inline constexpr uint8_t kOpDeqTask = 0x0B;
inline constexpr uint8_t kOpDeqRecord = 0x0C;    // release the resource of the X'A0' at +8
inline constexpr uint8_t kOpEnqNothing = 0x0D;
// Mode 0, waits; answers 19 with the waiter block at +0x10 when participant work arrives
// for the caller, who serves it and asks again with the block still at +0x10: the wait
// goes on in its place in the line.
inline constexpr uint8_t kOpEnqUowServe = 0x0E;   // function 9
inline constexpr uint8_t kOpRechain = 0x0E;      // function 6
inline constexpr uint8_t kOpGiveBack = 0x0F;     // function 12: give a session back
inline constexpr uint8_t kOpPartSend = 0x0F;     // function 14
inline constexpr uint8_t kOpPartTake = 0x10;
inline constexpr uint8_t kOpPartAnswer = 0x11;
inline constexpr uint8_t kOpPartCollect = 0x12;
inline constexpr uint8_t kOpExtension = 0x13;

inline constexpr uint8_t kKeyClass0 = 0;   // 4 bytes at +8, link +4
inline constexpr uint8_t kKeyClass1 = 1;   // 8 bytes at +0x0c, link +4
inline constexpr uint8_t kKeyClass2 = 2;   // 8 bytes at +0x0c, link +0x14
inline constexpr uint8_t kKeyClass3 = 3;   // 8 bytes at +0x24, link +0x18
inline constexpr uint8_t kKeyClassIndirect = 7;  // function 5: follow indirect queues

inline constexpr uint8_t kTmpDone = 0;
inline constexpr uint8_t kTmpNotFound = 1;
inline constexpr uint8_t kTmpBusy = 2;
// kTmpInvalidOperation = 3 (global/records/tmp_request.h)
inline constexpr uint8_t kTmpEndOfBrowse = 4;
inline constexpr uint8_t kTmpAlreadyThere = 6;
inline constexpr uint8_t kTmpNoStorage = 7;
inline constexpr uint8_t kTmpFileNotFound = 8;
inline constexpr uint8_t kTmpNoTerminalId = 9;
inline constexpr uint8_t kTmpNameTaken = 10;
inline constexpr uint8_t kTmpNoName = 11;
inline constexpr uint8_t kTmpNoAlias = 13;
inline constexpr uint8_t kTmpTerminalInUse = 14;
inline constexpr uint8_t kTmpOwnsSession = 17;
inline constexpr uint8_t kTmpModeMismatch = 18;
inline constexpr uint8_t kTmpAnswersDue = 19;
inline constexpr uint8_t kTmpNoSessionKind = 22;

// Element types of the tables and the service's blocks.
inline constexpr uint8_t kTypeTransaction = 0xF8;
inline constexpr uint8_t kTypeFile = 0xF9;
inline constexpr uint8_t kTypeTdQueue = 0xFA;
inline constexpr uint8_t kTypeProgram = 0xFB;
inline constexpr uint8_t kTypeQueueName = 0xFC;
inline constexpr uint8_t kTypeName = 0xB0;
inline constexpr uint8_t kTypeEnqueueOwner = 0xB1;
inline constexpr uint8_t kTypeEnqueueWaiter = 0xB2;
inline constexpr uint8_t kTypeSession = 0xB4;
inline constexpr uint8_t kTypeSessionWaiter = 0xB5;
inline constexpr uint8_t kTypeParticipantCopy = 0xB8;
inline constexpr uint8_t kTypeCollector = 0xB9;
// Task storage of the service.
inline constexpr uint8_t kTypeEnqueueRecord = 0xA0;
inline constexpr uint8_t kTypeConversation = 0xA1;
inline constexpr uint8_t kTypeParticipantTaken = 0xA6;

// --- Program (function 1): 48 bytes, hashed at +0xc4, key class 1 -----------------------------

inline constexpr uint32_t kProgramEntryLength = 48;
struct ProgramEntry {
  ElementHeader header;             // +0x00
  char system_id[4];                // +0x08 remote system
  char name[8];                     // +0x0c the key
  uint8_t reserved_14[4];
  uint8_t disabled;                 // +0x18
  uint8_t kind;                     // +0x19
  uint8_t reserved_1a[2];
  uint8_t security_key[3];          // +0x1c
  uint8_t reserved_1f;
  Ptr32<ElementHeader> extension;   // +0x20
  char remote_or_group[8];          // +0x24 kind 2: the remote name; else the group
  uint8_t reentrant;                // +0x2c
  uint8_t reserved_2d[3];
};
static_assert(sizeof(ProgramEntry) == kProgramEntryLength);
static_assert(offsetof(ProgramEntry, name) == 0x0c && offsetof(ProgramEntry, disabled) == 0x18);
static_assert(offsetof(ProgramEntry, kind) == 0x19 && offsetof(ProgramEntry, security_key) == 0x1c);
static_assert(offsetof(ProgramEntry, extension) == 0x20);
static_assert(offsetof(ProgramEntry, remote_or_group) == 0x24);
static_assert(offsetof(ProgramEntry, reentrant) == 0x2c);

// --- Transaction (function 2): 48 bytes, hashed at +0xc0, key class 0 -------------------------

inline constexpr uint32_t kTransactionEntryLength = 48;
struct TransactionEntry {
  ElementHeader header;             // +0x00
  char id[4];                       // +0x08 the key
  char program[8];                  // +0x0c local: the program; remote: system id (4)
  BE16 twa_length;                  // +0x14
  BE16 twa_length2;                 // +0x16
  uint8_t disabled;                 // +0x18
  uint8_t switch_72;                // +0x19 inquiry option 72 (1: 187), set by the change
  uint8_t switch_189;               // +0x1a inquiry option 189 (1: 197)
  uint8_t switch_68;                // +0x1b inquiry option 68 (1: 208, 2: 340)
  uint8_t priority;                 // +0x1c
  uint8_t remote;                   // +0x1d 0 local (the only kind that can be bound)
  uint8_t switch_226;               // +0x1e inquiry option 226 (2: 175, 1: 177)
  uint8_t input_translation;        // +0x1f
  Ptr32<ElementHeader> extension;   // +0x20
  uint8_t security_key[3];          // +0x24
  uint8_t security_flag;            // +0x27
  uint8_t default_keys[8];          // +0x28 transaction security key mask
  const char* remote_system() const { return program; }       // +0x0c (remote)
  const char* remote_transaction() const { return program + 4; }  // +0x10 (remote)
};
static_assert(sizeof(TransactionEntry) == kTransactionEntryLength);
static_assert(offsetof(TransactionEntry, id) == 0x08 && offsetof(TransactionEntry, program) == 0x0c);
static_assert(offsetof(TransactionEntry, twa_length) == 0x14);
static_assert(offsetof(TransactionEntry, disabled) == 0x18);
static_assert(offsetof(TransactionEntry, switch_72) == 0x19 && offsetof(TransactionEntry, switch_68) == 0x1b);
static_assert(offsetof(TransactionEntry, switch_226) == 0x1e);
static_assert(offsetof(TransactionEntry, priority) == 0x1c && offsetof(TransactionEntry, remote) == 0x1d);
static_assert(offsetof(TransactionEntry, input_translation) == 0x1f);
static_assert(offsetof(TransactionEntry, extension) == 0x20);
static_assert(offsetof(TransactionEntry, security_key) == 0x24);
static_assert(offsetof(TransactionEntry, security_flag) == 0x27);
static_assert(offsetof(TransactionEntry, default_keys) == 0x28);

// Files (function 3): global/records/file_definition.h (72 bytes, listed at +0xd0, key class 1).

// --- Queue name (function 4): 36 bytes, listed at +0xe8, key class 1 --------------------------

inline constexpr uint32_t kQueueNameEntryLength = 36;
struct QueueNameEntry {
  ElementHeader header;             // +0x00
  char system_id[4];                // +0x08 byte 0 not 0: an exact name
  char name[8];                     // +0x0c the key
  char remote_name[8];              // +0x14
  uint8_t security_key[3];          // +0x1c
  uint8_t reserved_1f;
  Ptr32<ElementHeader> extension;   // +0x20
  bool generic() const { return system_id[0] == 0; }
  uint8_t generic_length() const { return static_cast<uint8_t>(system_id[1]); }  // +0x09
};
static_assert(sizeof(QueueNameEntry) == kQueueNameEntryLength);
static_assert(offsetof(QueueNameEntry, name) == 0x0c && offsetof(QueueNameEntry, remote_name) == 0x14);
static_assert(offsetof(QueueNameEntry, security_key) == 0x1c);
static_assert(offsetof(QueueNameEntry, extension) == 0x20);

// --- Transient-data queue (function 5): 52 bytes, listed at +0xd8, key class 0 ---------------

inline constexpr uint32_t kTdQueueEntryLength = 52;
inline constexpr uint8_t kTdIndirect = 2;  // kind +0x2e
struct TdQueueEntry {
  ElementHeader header;             // +0x00
  char name[4];                     // +0x08 the key
  char terminal_or_remote[4];       // +0x0c trigger terminal, or the remote queue name
  char transaction_or_system[4];    // +0x10 trigger transaction, or the remote system
  uint8_t reserved_14[4];
  uint8_t extra;                    // +0x18
  uint8_t trigger_terminal_flag;    // +0x19 1: the trigger runs for the terminal at +0x0c
  uint8_t reserved_1a[2];
  char indirect_target[4];          // +0x1c kind 2: the queue this one stands for
  Ptr32<ElementHeader> extension;   // +0x20
  BE32 trigger_level;               // +0x24
  uint8_t reserved_28[5];
  uint8_t recoverable;              // +0x2d
  uint8_t kind;                     // +0x2e 2 indirect
  uint8_t reserved_2f;
  uint8_t security_key[3];          // +0x30
  uint8_t reserved_33;
};
static_assert(sizeof(TdQueueEntry) == kTdQueueEntryLength);
static_assert(offsetof(TdQueueEntry, terminal_or_remote) == 0x0c);
static_assert(offsetof(TdQueueEntry, transaction_or_system) == 0x10);
static_assert(offsetof(TdQueueEntry, extra) == 0x18);
static_assert(offsetof(TdQueueEntry, trigger_terminal_flag) == 0x19);
static_assert(offsetof(TdQueueEntry, indirect_target) == 0x1c);
static_assert(offsetof(TdQueueEntry, extension) == 0x20);
static_assert(offsetof(TdQueueEntry, trigger_level) == 0x24);
static_assert(offsetof(TdQueueEntry, recoverable) == 0x2d && offsetof(TdQueueEntry, kind) == 0x2e);
static_assert(offsetof(TdQueueEntry, security_key) == 0x30);

// --- Name table (function 13): 50 bytes, hashed at +0xc8, key class 1 -------------------------

inline constexpr uint32_t kNameEntryLength = 50;
struct NameEntry {
  ElementHeader header;             // +0x00
  uint8_t reserved_08[4];
  char name[8];                     // +0x0c the key
  uint8_t device_class;             // +0x14
  uint8_t reserved_15[29];
};
static_assert(sizeof(NameEntry) == kNameEntryLength);
static_assert(offsetof(NameEntry, name) == 0x0c && offsetof(NameEntry, device_class) == 0x14);

// --- Terminal table (function 6): terminals, connections, sessions ---------------------------
//
// A terminal entry is shaped like a process control block (a terminal side connects with it);
// a partner connection (state 3) is 116 bytes, a bound entry or a terminal of another region
// (binding not 0, or state 4) 149 bytes, any other 80. Sessions of a connection are 48-byte
// entries of type X'B4' in state 5, in the same hashed table.

inline constexpr uint32_t kTerminalEntryLength = 80;
inline constexpr uint32_t kConnectionEntryLength = 116;
inline constexpr uint32_t kBoundEntryLength = 149;
inline constexpr uint32_t kSessionEntryLength = 48;

inline constexpr uint8_t kTermStateConnection = 3;
inline constexpr uint8_t kTermStateRemote = 4;
inline constexpr uint8_t kTermStateSession = 5;
inline constexpr uint8_t kTermUsable = 2;           // connection status +0x50
inline constexpr uint8_t kConnectionAppc = 1;       // connection +0x50: the link kind
inline constexpr uint8_t kConnectionQkn = 2;

struct SessionEntry;

struct TerminalEntry {
  ElementHeader header;                   // +0x00 type X'F3', bucket link +4
  char id[4];                             // +0x08 terminal id (key class 0)
  char netname[8];                        // +0x0c name (index of function 10)
  Ptr32<TerminalEntry> name_link;         // +0x14 link of the function 10 index
  Ptr32<TerminalEntry> alias_link;        // +0x18 link of the function 11 index
  Ptr32<SessionEntry> sessions;           // +0x1c connection: its sessions
  Ptr32<TerminalEntry> connection_link;   // +0x20 connection list; state 4: its session or
                                          //       connection
  char alias[8];                          // +0x24 second name (index of function 11)
  uint8_t flag;                           // +0x2c out of service
  uint8_t reserved_2d;
  uint8_t binding;                        // +0x2e
  uint8_t state;                          // +0x2f 3 connection, 4 other region, 5 session
  LE32 pid;                               // +0x30 serving process
  Ptr32<Pcb> partner;                     // +0x34
  Ptr32<ElementHeader> elements;          // +0x38 elements for the serving process
  Token32 request_block;                  // +0x3c the serving process's request block
  uint8_t permanent[8];                   // +0x40 terminal type: not zero when defined
  BE32 start_time;                        // +0x48 the serving process's start time
  LE32 wait_sem;                          // +0x4c its wait semaphore
  Pcb* pcb() { return reinterpret_cast<Pcb*>(this); }
};
static_assert(sizeof(TerminalEntry) == kTerminalEntryLength);
static_assert(offsetof(TerminalEntry, id) == 0x08 && offsetof(TerminalEntry, netname) == 0x0c);
static_assert(offsetof(TerminalEntry, name_link) == 0x14);
static_assert(offsetof(TerminalEntry, alias_link) == 0x18);
static_assert(offsetof(TerminalEntry, sessions) == 0x1c);
static_assert(offsetof(TerminalEntry, connection_link) == 0x20);
static_assert(offsetof(TerminalEntry, alias) == 0x24 && offsetof(TerminalEntry, flag) == 0x2c);
static_assert(offsetof(TerminalEntry, binding) == offsetof(Pcb, binding));
static_assert(offsetof(TerminalEntry, state) == offsetof(Pcb, state));
static_assert(offsetof(TerminalEntry, pid) == offsetof(Pcb, pid));
static_assert(offsetof(TerminalEntry, partner) == offsetof(Pcb, partner));
static_assert(offsetof(TerminalEntry, elements) == offsetof(Pcb, elements));
static_assert(offsetof(TerminalEntry, request_block) == offsetof(Pcb, request_block));
static_assert(offsetof(TerminalEntry, permanent) == offsetof(Pcb, permanent));
static_assert(offsetof(TerminalEntry, start_time) == offsetof(Pcb, start_time));
static_assert(offsetof(TerminalEntry, wait_sem) == offsetof(Pcb, wait_sem));

struct SessionWaiter;

// A partner connection (state 3).
struct ConnectionEntry {
  TerminalEntry base;                     // +0x00
  uint8_t status;                         // +0x50 link kind; 1 selects anchor +0xac
  uint8_t attribute_b;                    // +0x51
  uint8_t session_count;                  // +0x52 sessions to make
  uint8_t state_53;                       // +0x53 inquiry option 2: 0 gives 95, else 69
  char lu_alias[8];                       // +0x54 local LU alias
  char protocol[8];                       // +0x5c mode or protocol name
  uint8_t reserved_64[11];
  uint8_t flag_6f;                        // +0x6f
  Ptr32<SessionWaiter> waiters;           // +0x70 processes waiting for a session
};
static_assert(sizeof(ConnectionEntry) == kConnectionEntryLength);
static_assert(offsetof(ConnectionEntry, status) == 0x50);
static_assert(offsetof(ConnectionEntry, session_count) == 0x52);
static_assert(offsetof(ConnectionEntry, state_53) == 0x53);
static_assert(offsetof(ConnectionEntry, lu_alias) == 0x54);
static_assert(offsetof(ConnectionEntry, protocol) == 0x5c);
static_assert(offsetof(ConnectionEntry, flag_6f) == 0x6f);
static_assert(offsetof(ConnectionEntry, waiters) == 0x70);

// A bound entry or a terminal of another region (149 bytes; the tail is the remote
// terminal service's).
struct BoundTerminalEntry {
  TerminalEntry base;                     // +0x00
  uint8_t remote[kBoundEntryLength - kTerminalEntryLength];  // +0x50
};
static_assert(sizeof(BoundTerminalEntry) == kBoundEntryLength);

// A session of a partner connection (state 5): its owner fields are those of a
// region-process block (+0x0c pid, +0x24 semaphore), so request 15 posts it the same way.
// The owner's process control block is the one whose +0x4c the semaphore field addresses.
struct SessionEntry {
  ElementHeader header;                   // +0x00 type X'B4', bucket link +4
  char id[4];                             // +0x08 "-nnn" (key class 0)
  LE32 owner_pid;                         // +0x0c owning process, 0 = free
  Token32 conversation;                   // +0x10 the owner's conversation block
  char system[4];                         // +0x14 function 12: the key's bytes 0-3
  Ptr32<ConnectionEntry> connection;      // +0x18 the connection serving the session
  Ptr32<SessionEntry> next;               // +0x1c next session of the connection
  Ptr32<ElementHeader> messages;          // +0x20 messages received for the session
  Ptr32<LE32> owner_sem;                  // +0x24 the owner's wait semaphore (PCB +0x4c)
  char partner_transaction[4];            // +0x28 function 12: the key's bytes 4-7
  uint8_t reserved_2c;
  uint8_t number;                         // +0x2d session number (routing byte)
  uint8_t binding;                        // +0x2e
  uint8_t state;                          // +0x2f 5
};
static_assert(sizeof(SessionEntry) == kSessionEntryLength);
static_assert(offsetof(SessionEntry, id) == offsetof(TerminalEntry, id));
static_assert(offsetof(SessionEntry, owner_pid) == offsetof(Pcb, post_pid));
static_assert(offsetof(SessionEntry, connection) == 0x18 && offsetof(SessionEntry, next) == 0x1c);
static_assert(offsetof(SessionEntry, messages) == 0x20);
static_assert(offsetof(SessionEntry, owner_sem) == offsetof(Pcb, semaphore));
static_assert(offsetof(SessionEntry, partner_transaction) == 0x28);
static_assert(offsetof(SessionEntry, number) == 0x2d);
static_assert(offsetof(SessionEntry, state) == offsetof(TerminalEntry, state));

// A process waiting for a session of a connection (13 bytes, on connection +0x70).
struct SessionWaiter {
  ElementHeader header;                   // +0x00 type X'B5', link +4
  Ptr32<LE32> sem;                        // +0x08 the waiter's semaphore (PCB +0x4c)
  uint8_t waiting;                        // +0x0c 1 while it waits
};
static_assert(sizeof(SessionWaiter) == 13);

// --- Resource enqueue (function 9): hashed at +0x104 ---------------------------------------
//
// The key names the resource: +0x0d bytes (1 to 255) at the address in +8. Mode 0 belongs
// to a unit of work, mode 1 to a task.

inline constexpr uint32_t kEnqueueNameMax = 255;
inline constexpr uint8_t kEnqueueModeUow = 0;
inline constexpr uint8_t kEnqueueModeTask = 1;

struct EnqueueWaiter;

struct EnqueueOwner {
  ElementHeader header;                   // +0x00 type X'B1', bucket link +4
  Ptr32<LE32> owner;                      // +0x08 the owner's wait semaphore (PCB +0x4c)
  BE16 count;                             // +0x0c use count
  uint8_t mode;                           // +0x0e
  uint8_t name_length;                    // +0x0f
  LE32 owner_pid;                         // +0x10
  Ptr32<EnqueueWaiter> waiters;           // +0x14 processes waiting, first served first
  uint8_t name[1];                        // +0x18 the resource name (name_length bytes)
};
inline constexpr uint32_t kEnqueueOwnerFixed = 0x18;
static_assert(offsetof(EnqueueOwner, owner) == 0x08 && offsetof(EnqueueOwner, count) == 0x0c);
static_assert(offsetof(EnqueueOwner, mode) == 0x0e && offsetof(EnqueueOwner, name) == 0x18);

struct EnqueueWaiter {
  ElementHeader header;                   // +0x00 type X'B2', link +4
  Ptr32<LE32> sem;                        // +0x08 the waiter's semaphore
  LE32 pid;                               // +0x0c
  uint8_t mode;                           // +0x10
  uint8_t granted;                        // +0x11 1 once the resource was handed over
  uint8_t reserved_12[2];
};
static_assert(sizeof(EnqueueWaiter) == 20);

// The caller's record of one resource it holds: a task-storage element of type X'A0' (its
// header is the task-storage header), passed whole to operation X'0C'.
struct EnqueueRecord {
  ElementHeader header;                   // +0x00 type X'A0'
  Ptr32<EnqueueOwner> owner;              // +0x08 the owner entry
  uint8_t reserved_0c[2];
  uint8_t mode;                           // +0x0e 0 unit of work, 1 task (read by the syncpoint)
  uint8_t reserved_0f;
};
static_assert(sizeof(EnqueueRecord) == 16);
static_assert(offsetof(EnqueueRecord, owner) == 0x08 && offsetof(EnqueueRecord, mode) == 0x0e);

// --- Participant requests (function 14) -----------------------------------------------------
//
// A copy for a recipient is the sender's element followed by an 8-byte trailer naming the
// collector and its sequence, in the last 8 bytes of the copy (its header's length); the
// collector stays on the sender's element chain while answers are due.

struct ParticipantTrailer {
  Ptr32<ElementHeader> collector;         // 0 when no answer is wanted
  BE32 sequence;
};
static_assert(sizeof(ParticipantTrailer) == 8);

inline constexpr uint32_t kCollectorMaxRecipients = 255;
struct CollectorRecipient {
  Ptr32<Pcb> pcb;
  LE32 pid;
  uint8_t answered;
  uint8_t reserved[3];
};
struct Collector {
  ElementHeader header;                   // +0x00 type X'B9', link +4 (sender's chain)
  BE32 sequence;                          // +0x08
  BE16 due;                               // +0x0c answers still due
  uint8_t outcome;                        // +0x0e first non-zero answer
  uint8_t recipients_count;               // +0x0f
  Ptr32<Pcb> sender;                      // +0x10 posted with each answer
  CollectorRecipient recipients[1];       // +0x14
};
inline constexpr uint32_t kCollectorFixed = 0x14;
static_assert(offsetof(Collector, recipients) == kCollectorFixed && sizeof(CollectorRecipient) == 12);

// Participant element: byte +0x0b 1 asks for answers, byte +0x0d carries an answer.
inline constexpr std::size_t kParticipantWantsAnswers = 0x0b;
inline constexpr std::size_t kParticipantAnswer = 0x0d;

}  // namespace qrv
