// The records a terminal's traffic travels in between two regions over a conversation: the
// record framing (length, X'12F2', body), the routed attach and message headers, the items
// with their lists, the request flags and the terminal description. Every function works on
// a caller's buffer with its capacity and never reads or writes past it; the terminal block,
// the EIB and the conversation block are passed in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/vosk.h"
#include "global/records/conversation_block.h"
#include "global/records/terminal_block.h"

namespace qrv::remote {

// --- Framing -------------------------------------------------------------------------------

inline constexpr uint16_t kRecordId = 0x12F2;
inline constexpr size_t kRecordPrefix = 4;          // length (2, BE, counts itself) + id (2)
inline constexpr size_t kMaxRecord = 65535;
inline constexpr size_t kAttachHeaderSize = 32;
inline constexpr size_t kMessageHeaderSize = 6;

// The three message headers.
extern const uint8_t kAskDescription[kMessageHeaderSize];   // X'064380010000'
extern const uint8_t kDescription[kMessageHeaderSize];      // X'064380020000'
extern const uint8_t kTerminalRequest[kMessageHeaderSize];  // X'064380000100'

// The body of the record at `record`, when `received` bytes hold a whole record with the
// identifier X'12F2'; null otherwise (`body_length` then 0).
const uint8_t* record_body(const uint8_t* record, size_t received, size_t* body_length);

// The attach header of a routed conversation (32 bytes at `out`): the transaction to run, the
// name of the remote system's session entry and the terminal id, given in ASCII and written
// in EBCDIC. Short texts are padded with blanks.
void build_attach_header(uint8_t out[kAttachHeaderSize], const char transaction[4],
                         const char name[8], const char terminal[4]);
// Whether `body` starts with a routed attach (its two constant runs); `length` bytes of it.
bool is_routed_attach(const uint8_t* body, size_t length);
// The transaction id and terminal id of a routed attach, converted to ASCII.
void read_attach_header(const uint8_t body[kAttachHeaderSize], char transaction[4],
                        char terminal[4]);

// --- Request flags (item X'01') -------------------------------------------------------------

inline constexpr size_t kFlagBytes = 8;
struct RequestFlags {
  uint8_t b[kFlagBytes] = {};

  bool start_code_s() const { return (b[0] & 0x01) != 0; }
  bool write_follows() const { return (b[1] & 0x01) != 0; }
  bool read_after_write() const { return (b[1] & 0x02) != 0; }
  bool sender_waits() const { return (b[1] & 0x04) != 0; }
  bool read_terminal() const { return (b[1] & 0x10) != 0; }
  bool erase_first() const { return (b[1] & 0x80) != 0; }
  bool read_buffer() const { return (b[3] & 0x80) != 0; }
  bool own_wcc() const { return (b[4] & 0x01) != 0; }
  bool no_wait() const { return (b[6] & 0x01) != 0; }
  bool no_read() const { return (b[6] & 0x04) != 0; }
};

// Hand-over request codes the flags are composed for.
inline constexpr int kRequestWait = 5;
inline constexpr int kRequestNoWait = 6;

// The flags for a terminal request (`request`, `length` bytes: command, WCC, read-after byte,
// orders) handed over with `request_code` 5 or 6. A request of fewer than 3 bytes gets only
// byte 4 X'40' and, without waiting, byte 6 X'01'.
RequestFlags compose_flags(const uint8_t* request, size_t length, int request_code);

// --- Items ----------------------------------------------------------------------------------

// Task storage for what a receipt builds (a terminal request of class X'D3', a communication
// area of class X'D7') and for giving the sent communication area back.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual void* get(uint8_t storage_class, size_t length) = 0;  // null when refused
  virtual void free(void* data) = 0;
  virtual size_t limit() const = 0;  // the largest area a get may ask for
};

inline constexpr uint8_t kClassRequest = 0xD3;
inline constexpr uint8_t kClassCommArea = 0xD7;
inline constexpr uint8_t kClassConversation = 0xA1;

// What items are built from and applied to.
struct ItemContext {
  TerminalBlock* tb = nullptr;
  vosk_eib* eib = nullptr;
  ConversationBlock* conversation = nullptr;  // +0x2a decides item X'01' and X'04' receipt
  RequestFlags flags;                         // sent as item X'01'; set by its receipt
  Storage* storage = nullptr;
  // The task's input translation (exec entry vector +0x218): applied to a terminal
  // request's copy before it goes to EBCDIC form, when set.
  void (*input_translation)(uint8_t* data, size_t length) = nullptr;
  bool request_received = false;              // a receipt of X'04' built a request
};

// The item lists of the four messages (a code of 0 is skipped; X'12', X'13', X'15' make no item).
extern const uint8_t kFirstRecordItems[20];
extern const uint8_t kRoutingAnswerItems[12];
extern const uint8_t kExpectsInputItems[16];
extern const uint8_t kNoWaitItems[18];

// A record being built in a caller's buffer: the record prefix is left free and written by
// finish(). Any step that would pass the capacity or 65535 bytes fails the writer, which then
// writes nothing more.
class RecordWriter {
 public:
  RecordWriter(uint8_t* record, size_t capacity) : p_(record), cap_(capacity) {
    if (cap_ < kRecordPrefix) failed_ = true;
    len_ = kRecordPrefix;
  }
  bool bytes(const uint8_t* data, size_t n);
  bool attach_header(const char transaction[4], const char name[8], const char terminal[4]);
  bool message_header(const uint8_t header[kMessageHeaderSize]) {
    return bytes(header, kMessageHeaderSize);
  }
  // One item: the code, its length in the code's form, then `n` bytes of `data`.
  bool item(uint8_t code, const uint8_t* data, size_t n);
  // Builds each item of `list` from `ctx`, in order, leaving out what the sender lacks.
  bool items(const uint8_t* list, size_t count, ItemContext& ctx);
  // Writes the record length and X'12F2'; the record's whole length, 0 when it failed.
  size_t finish();
  bool failed() const { return failed_; }
  size_t length() const { return len_; }
  uint8_t* data() { return p_; }

 private:
  uint8_t* p_;
  size_t cap_;
  size_t len_ = 0;
  bool failed_ = false;
};

enum class ReadResult { kDone, kMalformed, kRefused };

// Applies the items of `data` (`length` bytes, after the message header) to `ctx`. Items
// with codes outside 1 to X'25' and items of a fixed size with another length are skipped;
// an item shorter than its own header or running past the end ends the read as malformed,
// items already read staying applied; a receipt that cannot be built (no storage, a request
// over the terminal-request limit, a communication area over the storage limit) is kRefused.
ReadResult read_items(const uint8_t* data, size_t length, ItemContext& ctx);

// --- Terminal description -------------------------------------------------------------------

inline constexpr size_t kDescriptionSize = 273;
inline constexpr size_t kTerminalRecordSize = 214;

// The 273 bytes after the description header, from the terminal block and the first four
// characters of the session entry's name.
void build_description(uint8_t out[kDescriptionSize], const TerminalBlock& tb,
                       const char session_name[4]);

// The terminal record's fields, as a receiver takes them (names in ASCII).
struct TerminalDescription {
  char terminal_id[4];
  uint8_t extension[8];
  char session_name[4];
  uint8_t byte_2f;
  uint32_t value_2e;
  uint8_t rows;
  uint8_t columns;
  uint32_t rows32;
  uint32_t columns32;
  uint32_t extra_length;
};
// False when `length` bytes at `p` are not a description (too short, or no X'81' first).
bool read_description(const uint8_t* p, size_t length, TerminalDescription* out);

}  // namespace qrv::remote
