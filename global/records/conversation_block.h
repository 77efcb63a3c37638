// The conversation block: one intersystem conversation and the command module that drives
// it. A record of one process (task storage of type X'A1' when a service allocates it);
// native, the fields in their order and widths, pointers native. KJ_XPORT uses it as its
// transport block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "global/records/region_area.h"

namespace qrv {

struct SessionEntry;
struct ConnectionEntry;

using ConversationModuleFn = int32_t (*)(void* anchor, void* conversation);

// Command module steps (+0x28).
inline constexpr uint8_t kConvAccept = 1;
inline constexpr uint8_t kConvSendReceive = 2;
inline constexpr uint8_t kConvSend = 3;
inline constexpr uint8_t kConvSend2 = 4;
inline constexpr uint8_t kConvEnd = 5;
inline constexpr uint8_t kConvReceive = 6;
inline constexpr uint8_t kConvEndError = 7;
inline constexpr uint8_t kConvEndNormal = 8;

// Transport functions (+0x44) and return codes (+0x4c).
inline constexpr uint8_t kXportSendData = 1;
inline constexpr uint8_t kXportSendControl = 2;
inline constexpr uint8_t kXportReceive = 3;
inline constexpr uint8_t kXportLook = 4;
inline constexpr uint8_t kXportSendReceive = 5;
inline constexpr uint8_t kXportDone = 0;
inline constexpr uint8_t kXportNothing = 1;
inline constexpr uint8_t kXportTooLong = 2;
inline constexpr uint8_t kXportEnded = 3;
inline constexpr uint8_t kXportNoStorage = 4;
inline constexpr uint8_t kXportKind12 = 15;
inline constexpr uint8_t kXportKind3 = 17;
inline constexpr uint8_t kXportKind4 = 18;

struct ConversationBlock {
  ElementHeader header;                 // +0x00 storage header (class X'A1')
  char partner_transaction[4];          // +0x08 EBCDIC transaction id at the partner
  void* caller_context;                 // +0x0c the terminal block, for the remote service
  uint8_t partner_id[8];                // +0x10 partner identification; +0x14 the session id
  uint32_t conversation_id;             // +0x18 the command module's own
  SessionEntry* session;                // +0x1c the session (release key)
  uint32_t secondary_rc;                // +0x20
  uint16_t response;                    // +0x24 0 done, 1 refused, 9 partner ended
  uint16_t detail;                      // +0x26
  uint8_t function;                     // +0x28 step asked for
  uint8_t state;                        // +0x29 0 over, 2 may send, 3 must receive
  uint8_t conversation_type;            // +0x2a 2 after an accept
  uint8_t sync_level;                   // +0x2b
  uint8_t* buffer;                      // +0x2c data buffer (anchor +0x4c)
  char session_id[4];                   // +0x30 conversation terminal id / session id
  uint32_t data_length;                 // +0x34
  ConnectionEntry* connection;          // +0x38 the connection entry
  ConversationModuleFn module;          // +0x3c the command module's entry
  uint8_t* name_field;                  // +0x40 transport: name field (length byte first)
  uint8_t xport_function;               // +0x44 transport function
  uint8_t xport_kind;                   // +0x45 message kind
  uint8_t xport_option;                 // +0x46
  uint32_t receive_length;              // +0x48 receive area length, machine order
  uint8_t xport_rc;                     // +0x4c transport return code
  uint8_t xport_status;                 // +0x4d 1 after a receive
  uint8_t xport_received;               // +0x4e 3 after a receive
  uint32_t xport_length;                // +0x50 data length, machine order
  uint8_t* xport_data;                  // +0x54 data (receive area for a receive)
};

// One step of the conversation: the function at +0x28, then the command module at +0x3c
// with (anchor, block); its code is the caller's return code. A block without a module
// refuses the step (+0x24 = 1).
inline int32_t conversation_step(void* anchor, ConversationBlock* block, uint8_t function) {
  block->function = function;
  if (block->module == nullptr) {
    block->response = 1;
    return 1;
  }
  return block->module(anchor, block);
}

// Ends a conversation that is still open (+0x29 not 0): function 8, or 7 after an error. A
// conversation already over makes no call.
inline int32_t conversation_end(void* anchor, ConversationBlock* block, bool normal) {
  if (block->state == 0) return 0;
  return conversation_step(anchor, block, normal ? kConvEndNormal : kConvEndError);
}

// Bytes of record a conversation buffer holds: its element length (24 bits at +1) less the
// 8-byte header, at most what the record's 16-bit length field names.
inline uint32_t record_room(const uint8_t* buffer) {
  const uint32_t whole = uint32_t{buffer[1]} << 16 | uint32_t{buffer[2]} << 8 | buffer[3];
  const uint32_t room = whole > 8 ? whole - 8 : 0;
  return room > 0xFFFF ? 0xFFFF : room;
}

// Whether the last step failed: any response but 0, and but 9 (the partner ended the
// conversation normally) where the caller allows it.
inline bool conversation_failed(const ConversationBlock* block, bool partner_end_ok) {
  return block->response != 0 && !(partner_end_ok && block->response == 9);
}

}  // namespace qrv
