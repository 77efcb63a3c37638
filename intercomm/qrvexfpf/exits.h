// The machinery the function-shipping exits share: the exit's view of the task (vector,
// anchor, request block, EIB, argument list), getting the task's conversation to the mirror of
// a system, the request buffer, one send-and-receive, task storage for SET, ending and giving
// back a conversation, and the module's trace.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/vosk.h"
#include "global/records/anchor.h"
#include "global/records/conversation_block.h"
#include "task/records/exec_vector.h"

namespace qrv::xfpf {

// EIB conditions the exits give.
inline constexpr uint32_t kRespError = 1;
inline constexpr uint32_t kRespLengerr = 22;
inline constexpr uint32_t kRespSysiderr = 53;
inline constexpr uint32_t kRespIscinvreq = 54;

inline constexpr uint8_t kTraceType = 0x4D;  // "M"
inline constexpr uint8_t kTypeSetStorage = 0xC0;
inline constexpr uint32_t kQueueRecordMax = 32770;

// The vector QRVEXFPF keeps.
ExecVector*& kept_vector();

class Exit {
 public:
  explicit Exit(void** args);

  ExecVector* v;
  GlobalRequestAnchor* a;
  vosk_eib* eib;
  void** args;
  const uint8_t* a0;  // argument zero: function group, function, option bytes 2 to 8

  bool has(int n) const { return n >= 1 && n <= 16 && v->present[n - 1] == 1 && args[n] != nullptr; }
  uint8_t* arg(int n) const { return static_cast<uint8_t*>(args[n]); }
  uint8_t byte(int b) const { return a0[b]; }

  void resp(uint32_t r) const;
  uint32_t resp() const;
  void rcode0(uint8_t c) const { eib->eibrcode[0] = c; }
  void trace(uint8_t point, uint8_t kind, const void* fa, const void* fb) const;
  void trace8(uint8_t point, uint8_t kind, const uint8_t* ab8) const { trace(point, kind, ab8, ab8 + 4); }

  // Steps 1 to 3 of getting a conversation to the mirror of the system in argument 7: false
  // (EIBRESP 53) when none can be had.
  bool conversation();
  ConversationBlock* block() const { return conv_; }

  // Appends to the request; false (and nothing more appended) when the buffer is full.
  bool put(const void* data, size_t n);
  bool put_byte(uint8_t b) { return put(&b, 1); }
  bool put_be16(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return put(b, 2);
  }
  bool full() const { return full_; }
  uint32_t length() const { return conv_->data_length; }

  // Sends the request and receives the reply (function 2); false with EIBRESP 53 when the
  // command module reports an error. The reply: reply() (buffer +12) and reply_length() bytes
  // of it (the received length less the record length and identifier).
  bool send_receive();
  const uint8_t* reply() const { return conv_->buffer + 12; }
  uint32_t reply_length() const { return conv_->data_length >= 4 ? conv_->data_length - 4 : 0; }

  // Task storage for a SET reply: `n` bytes on the task's chain; null when refused.
  uint8_t* set_storage(uint32_t n) const;

 private:
  ConversationBlock* conv_ = nullptr;
  uint32_t room_ = 0;   // bytes of the record the buffer holds
  bool full_ = false;
};

// The task's conversation to the mirror of `sysid` (4 bytes; null: blanks), its record begun
// (the attach header on a new one): data_length bytes from the record's start are in it. Null
// when none can be had.
ConversationBlock* mirror_conversation(ExecVector* v, const void* sysid);
uint32_t request_room(const ConversationBlock* b);

// Ending a conversation: function 8 (normal) or 7 while it is not over, then the session
// given back; an abnormal end sets EIBRESP 1.
void end_conversation(ExecVector* v, ConversationBlock* b, bool normal);

// Text to EBCDIC with its trailing blanks removed: the length kept.
size_t ebcdic_name(const void* text, size_t width, uint8_t* out);

uint16_t be16(const uint8_t* p);

}  // namespace qrv::xfpf
