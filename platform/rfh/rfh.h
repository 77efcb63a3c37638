// The record file handler: indexed, relative, line-sequential and record-sequential files,
// record locks between processes and one unit of work per process.
//
// One shared library, rfh.so, loaded once per process and never unloaded. It owns every
// open file of the process, the record locks and the unit of work, so file control, the
// definition files, the queue files and the syncpoint all reach the same state. Callers go
// through the client library (bottom of this header), which resolves the entries once
// through the loader.
//
// Entries of rfh.so:
//   int32_t RFH(uint16_t operation, ControlBlock* cb)
//       Performs one operation on the file the control block describes. The outcome is the
//       block's status ("00" success); the return code is 0 unless the call itself was
//       refused (a null block for an operation that needs one: 1).
//   int32_t RFH_STATUS()
//       0, or non-zero when the process's unit of work is unusable (an engine error while it
//       held changes) or its last phase one, commit or rollback failed.
//   int32_t RFH_CREATE(Attributes* attributes)
//       Creates an empty data file from an attribute record; 0 on success, else 1 with the
//       attribute record's status and message filled. An existing file is never touched.
//
// Storage. An indexed or relative file is one SQLite database (WAL) with its side files
// NAME-wal, NAME-shm and the record-lock file NAME-lock. Line- and record-sequential files
// are plain files. Every file is created with mode 0660 exactly, and only by X'FA01',
// RFH_CREATE and the rfhcreate utility: opening a missing file gives "35" and creates nothing.
//
// Names. The file name in the block (or the attribute record) goes through the file-name
// service (platform/names/names.h): trailing blanks trimmed, "$NAME" expanded, ";" lists
// tried in order, drives mapped, case-insensitive match per component. The name is copied at
// open; the caller may reuse its buffer afterwards.
//
// Positions. Every record has a position, a number that is never reused in a file (for a
// relative file, the record number). After a successful start, read next and read previous
// both return the record found. After a record R is read, next gives the record after R and
// previous the record before R, in the order of the key of reference. Write, rewrite and
// delete leave the position alone; after the current record is deleted, next gives its
// successor. After "10", "23" or a failed start, a sequential read gives "46". Every
// operation that handles a record (a write too) stores that record's position in the
// block's record position; X'FAC9'/X'FA8F' read the record at that position and make it
// current.
//
// Keys. Single-component byte strings compared byte by byte: one prime key and up to three
// alternate keys, each unique or with duplicates, all inside the minimum record length.
// Duplicates come back in the order written; a rewrite that changes a duplicate alternate
// key puts the record last among the new value's duplicates. An entry-sequenced file is an
// indexed file whose prime key is a 4-byte address at offset 0 (lengths include it).
// Relative numbers run from 1 to 999999999 (kMaxRelativeNumber). Record lengths 1 to 32767.
//
// Record locks. The owner of a lock is the process. A locking read locks the prime key of
// the record it finds; a write locks the new record's prime key (in a non-recoverable file
// only for the write itself). Opens of one file in one
// process share the process's locks, counted per opener: X'FA0E', X'000F' and X'FA80'
// release only the caller's own unretained locks. While bit X'08' of flags24 is set a lock
// held by another process is waited for, and a deadlock the kernel detects gives "9E";
// otherwise a foreign lock gives "9D" at once. "9D"/"9E" leave record area and position as
// they were. Reads without lock are never blocked and see uncommitted data. A dead process's
// locks are gone at once; its unfinished unit of work is backed out before anyone locks one
// of its records again and whenever one of its files is opened.
//
// Units of work. A file is recoverable or not, fixed at creation. Changes to a recoverable
// file belong to the process's unit of work, which spans every recoverable file the process
// changed (closed ones included); each changed record (and the old and new value of a changed
// unique alternate key) stays locked until X'FF08' commits or X'FADD' rolls back, both of
// which release every lock of the process. Changes to a non-recoverable file are committed
// at once. An unfinished unit of work is rolled back when the process exits.
//
// Open modes: input refuses write ("48"), rewrite and delete ("49"), and its locking reads
// take no lock; output (X'FA01') refuses reads and starts ("47"), rewrite and delete ("49").
// A key of reference the file does not have gives "39"; an operation code this handler does
// not know gives "30".
//
// Sequential files accept X'FA00', X'FA01', X'FA8D', X'FAF3' and X'FA80' (others "47" or
// "48"). Line-sequential: one record a line ending CR LF, trailing blanks dropped on write,
// every byte below X'20' written as X'00' followed by the byte; a read takes LF or CR LF as
// the end, undoes the escapes, pads the record area with blanks to the maximum length and
// sets the current length to the line's; a longer line gives its first maximum bytes and
// "04". Record-sequential: a 4-byte big-endian length, then the bytes (1 to the maximum); a
// partial last record gives "30". X'FA01' with the exclusive flag takes an flock on the
// file first ("9D" while another open holds it) and keeps it until close.
//
// After fork() the child starts with an empty handler: what the parent had open is not open
// in the child, and the child holds none of its locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qrv::rfh {

// --- Operation codes ----------------------------------------------------------------------

inline constexpr uint16_t kOpenInput = 0xFA00;        // open input (read only)
inline constexpr uint16_t kOpenOutput = 0xFA01;       // create from the block, open for output
inline constexpr uint16_t kOpenInputOutput = 0xFA02;  // open input-output, record locking
inline constexpr uint16_t kClose = 0xFA80;
inline constexpr uint16_t kFileInformation = 0x0006;  // on a closed block with a name
inline constexpr uint16_t kDeleteFile = 0xFAF8;       // the file and its side files; closed block
inline constexpr uint16_t kReadRandom = 0xFA8E;       // by key of reference or number, no lock
inline constexpr uint16_t kReadRandomLock = 0xFADA;   // same, locking the record
inline constexpr uint16_t kReadRandomLockKeep = 0xFADB;  // same as X'FADA'
inline constexpr uint16_t kReadNext = 0xFA8D;
inline constexpr uint16_t kReadPrevious = 0xFA8C;
inline constexpr uint16_t kReadNextLock = 0xFAD9;
inline constexpr uint16_t kReadPosition = 0xFAC9;     // the record at the block's record position
inline constexpr uint16_t kReadPositionAlt = 0xFA8F;  // same as X'FAC9'
inline constexpr uint16_t kStartEqual = 0xFAE9;
inline constexpr uint16_t kStartNotLess = 0xFAEB;     // >=
inline constexpr uint16_t kStartGreater = 0xFAEA;     // >
inline constexpr uint16_t kStartLess = 0xFAFE;        // <
inline constexpr uint16_t kStartNotGreater = 0xFAFF;  // <=
inline constexpr uint16_t kWrite = 0xFAF3;
inline constexpr uint16_t kRewrite = 0xFAF4;
inline constexpr uint16_t kDelete = 0xFAF7;           // by the prime key or number in the area
inline constexpr uint16_t kUnlockFile = 0xFA0E;       // this opener's unretained locks
inline constexpr uint16_t kUnlockRecord = 0x000F;     // the lock of the record named in the area
inline constexpr uint16_t kPhaseOne = 0xFF07;         // cb may be null
inline constexpr uint16_t kCommit = 0xFF08;           // cb may be null
inline constexpr uint16_t kRollback = 0xFADD;         // cb may be null

// --- Statuses (the block's two status characters) ------------------------------------------

inline constexpr char kOk[] = "00";
inline constexpr char kDuplicateFollows[] = "02";  // read: another record with this alternate
                                                   // key follows; write: duplicate alt. key
inline constexpr char kTruncated[] = "04";         // line or record cut to the maximum
inline constexpr char kEnd[] = "10";
inline constexpr char kDuplicateKey[] = "22";      // duplicate prime or unique alternate key
inline constexpr char kNoRecord[] = "23";
inline constexpr char kOutOfRange[] = "24";        // number out of range, positions exhausted
inline constexpr char kIoError[] = "30";           // I/O or engine error
inline constexpr char kNotFound[] = "35";          // the file does not exist
inline constexpr char kPermission[] = "37";
inline constexpr char kConflict[] = "39";          // organisation, relative maximum, version
inline constexpr char kAlreadyOpen[] = "41";
inline constexpr char kNotOpen[] = "42";
inline constexpr char kLength[] = "44";            // bad record length
inline constexpr char kNoPosition[] = "46";        // no valid position for a sequential read
inline constexpr char kReadRefused[] = "47";       // not allowed in the open mode
inline constexpr char kWriteRefused[] = "48";
inline constexpr char kRewriteRefused[] = "49";    // rewrite or delete
inline constexpr char kLocked[] = "9D";            // locked by another process
inline constexpr char kDeadlock[] = "9E";
inline constexpr char kExists[] = "9F";            // the file exists (create)

// --- Values of the control block ------------------------------------------------------------

inline constexpr uint8_t kLineSequential = 0;    // organisation
inline constexpr uint8_t kRecordSequential = 1;
inline constexpr uint8_t kIndexed = 2;
inline constexpr uint8_t kRelative = 3;

inline constexpr uint8_t kModeNotOpen = 0x80;    // open mode; when open, the low byte of the
inline constexpr uint8_t kModeInput = 0x00;      // open code
inline constexpr uint8_t kModeOutput = 0x01;
inline constexpr uint8_t kModeInputOutput = 0x02;

inline constexpr uint8_t kFlags24Open = 0x84;     // flags24 at open
inline constexpr uint8_t kFlags24LockWait = 0x08; // set: a locking operation waits for a lock
inline constexpr uint8_t kFlags25Open = 0x30;     // flags25 at open
inline constexpr uint8_t kFlags25Call = 0x04;     // set by file control before each operation
inline constexpr uint8_t kFormatNoLengthCheck = 0x0C;  // format byte never reported by X'0006'

inline constexpr uint32_t kMaxRelativeNumber = 999999999;
inline constexpr uint16_t kMaxRecordLength = 32767;
inline constexpr int kMaxAlternateKeys = 3;

// The control block. Process-private: fields in the order and widths file control knows;
// the bytes before record_area sit at their documented offsets (status 0, organisation 5,
// access mode 6, open mode 7, name length 11, flags 24 and 25, byte 33, format 34, maximum
// length 38, relative number 43, recording mode 47, current length 48, minimum length 50,
// key of reference 52). Multi-byte numbers are big-endian byte arrays: use the accessors.
//
// Inputs per operation:
//   open, X'0006', X'FAF8': file_name/name_length (name_length 0: up to the first NUL, at
//     most 255 bytes), organisation, and for a relative open max_length (must equal the
//     file's, else "39"). X'FA01' also takes recording mode, lengths and (indexed) the key
//     definition block; the exclusive flag applies to sequential files.
//   record operations: record_area (maximum length bytes), key_of_reference (0 prime, n the
//     n-th alternate key), current_length for write and rewrite, relative_number for a
//     relative file, record_position for X'FAC9'/X'FA8F'.
// Outputs: status always; after a record is read: the record area (the record's bytes, the
//   rest untouched except line-sequential padding), current_length, record_position and,
//   for a relative file, relative_number. Only operations that move a record touch the
//   record area. X'0006' fills organisation, lengths, recording mode, format (0), the
//   recoverable flag and, when key_definitions is set, the key definition block.
struct ControlBlock {
  char status[2] = {'0', '0'};
  uint8_t reserved_2[3] = {};
  uint8_t organisation = kIndexed;
  uint8_t access_mode = 0;           // file control stores X'88'; not interpreted
  uint8_t open_mode = kModeNotOpen;
  uint8_t reserved_8[3] = {};
  uint8_t name_length[2] = {};       // big-endian
  uint8_t reserved_13[11] = {};
  uint8_t flags24 = 0;
  uint8_t flags25 = 0;
  uint8_t reserved_26[7] = {};
  uint8_t byte33 = 0;
  uint8_t format = 0;
  uint8_t reserved_35[3] = {};
  uint8_t max_length[2] = {};        // big-endian
  uint8_t reserved_40[3] = {};
  uint8_t relative_number[4] = {};   // big-endian
  uint8_t recording_mode = 0;        // 0 fixed, 1 variable
  uint8_t current_length[2] = {};    // big-endian
  uint8_t min_length[2] = {};        // big-endian
  uint8_t key_of_reference[2] = {};  // big-endian
  uint8_t reserved_54[2] = {};
  uint8_t* record_area = nullptr;
  const char* file_name = nullptr;
  uint8_t* key_definitions = nullptr;  // kKeyDefinitionBlockSize bytes
  uint8_t record_position[4] = {};     // big-endian
  uint8_t reserved_76[16] = {};
  uint8_t byte92 = 0;
  uint8_t reserved_93[7] = {};
  // Ours.
  uint8_t exclusive = 0;   // 1: X'FA01' of a sequential file takes an exclusive flock
  uint8_t recoverable = 0; // set by X'0006': 1 when the file is recoverable
  uint32_t handle = 0;     // the handler's own; 0 when not open. Never set by callers.
};

// --- Key definition block -----------------------------------------------------------------
// A 14-byte header (+0 block length used, +6 number of keys, both 16-bit big-endian), one
// 16-byte entry per key (+0 number of components = 1, +2 offset of the key's component from
// the start of the block, both 16-bit big-endian; +4 flags), then one 10-byte component per
// key (+2 the key's 0-based offset in the record, +6 its length, both 32-bit big-endian).
// Key 0 is the prime key.
inline constexpr size_t kKeyDefinitionBlockSize = 136;
inline constexpr size_t kKeyHeaderSize = 14;
inline constexpr size_t kKeyEntrySize = 16;
inline constexpr size_t kKeyComponentSize = 10;
inline constexpr uint8_t kKeyDuplicates = 0x10;  // entry flag: duplicates allowed

struct KeySpec {
  uint32_t offset = 0;       // 0-based offset in the record
  uint32_t length = 0;
  bool duplicates = false;   // alternate keys only
};

// --- Attribute record of RFH_CREATE -----------------------------------------------------------
struct Attributes {
  const char* name = nullptr;   // file name as for an open (creation takes the first element
  size_t name_length = 0;       // of a ";" list); name_length 0: up to the first NUL
  uint8_t organisation = kIndexed;
  uint16_t min_length = 0;      // 1 .. max_length
  uint16_t max_length = 0;      // min_length .. 32767
  KeySpec prime;                // indexed: inside min_length; ignored otherwise
  int alternate_count = 0;      // 0 .. 3, indexed only
  KeySpec alternate[kMaxAlternateKeys];
  bool recoverable = true;
  // Results.
  char status[2] = {'0', '0'};  // "00", "9F" exists, "44" lengths or keys, "35" name cannot
                                // be formed or its directory is missing, "37", "30"
  char message[160] = {};       // on failure: one line, NUL-terminated
};

// --- Client library (static library rfh_client) ---------------------------------------------
// Each resolves its entry of rfh.so once per process through the loader (loading rfh.so on
// first use). If rfh.so cannot be loaded, call() sets status "30" in the block (when there is
// one) and returns the loader's code; status() returns non-zero; create() returns the
// loader's code with status "30" and a message.

int32_t call(uint16_t operation, ControlBlock* cb);
int32_t status();
int32_t create(Attributes* attributes);

// The block's status as text ("00").
inline std::string_view status_of(const ControlBlock& cb) { return {cb.status, 2}; }
inline bool status_is(const ControlBlock& cb, const char* two) {
  return cb.status[0] == two[0] && cb.status[1] == two[1];
}

// Points the block at `name` (not copied until the open) and stores its length.
void set_name(ControlBlock* cb, const char* name, size_t length);

// Big-endian field accessors.
uint16_t max_length(const ControlBlock& cb);
void set_max_length(ControlBlock* cb, uint16_t v);
uint16_t min_length(const ControlBlock& cb);
void set_min_length(ControlBlock* cb, uint16_t v);
uint16_t current_length(const ControlBlock& cb);
void set_current_length(ControlBlock* cb, uint16_t v);
uint16_t key_of_reference(const ControlBlock& cb);
void set_key_of_reference(ControlBlock* cb, uint16_t v);
uint32_t relative_number(const ControlBlock& cb);
void set_relative_number(ControlBlock* cb, uint32_t v);
uint32_t record_position(const ControlBlock& cb);
void set_record_position(ControlBlock* cb, uint32_t v);
uint16_t name_length(const ControlBlock& cb);

// Writes a key definition block for `count` keys (keys[0] the prime key) into `block`
// (kKeyDefinitionBlockSize bytes). False, block untouched, when count is 0 or above 4.
bool write_key_definitions(uint8_t* block, const KeySpec* keys, int count);

// Reads the keys of a key definition block; returns their number (at most `capacity` are
// stored), or -1 when the block is malformed (count 0 or above 4, offsets outside it).
int read_key_definitions(const uint8_t* block, KeySpec* keys, int capacity);

}  // namespace qrv::rfh
