// The 3270 data stream in its ASCII form: commands, write control character, orders in the
// ASCII and EBCDIC forms, attribute types, field attribute bits and AIDs; the 3270 code
// table both ways and the 12-bit buffer address codec.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrv::ds {

// Longest request the engine reads; a longer recorded length is cut to this.
inline constexpr uint32_t kMaxRequest = 10000;

// Request layout: byte 0 command, byte 1 WCC, byte 2 read-after-write, orders from byte 3.
inline constexpr uint32_t kOrdersOffset = 3;

// Commands (byte 0).
inline constexpr uint8_t kCmdWrite = '1';
inline constexpr uint8_t kCmdEraseWrite = '5';
inline constexpr uint8_t kCmdEraseWriteAlternate = '=';
inline constexpr uint8_t kCmdEraseAllUnprotected = '?';
inline constexpr uint8_t kCmdWriteStructured = 0xF3;
inline constexpr uint8_t kCmdReadBuffer = '2';
inline constexpr uint8_t kCmdReadModified = '6';
inline constexpr uint8_t kCmdReadModifiedAll = '>';
inline constexpr uint8_t kCmdDisconnect = '0';

inline bool is_write_command(uint8_t c) {
  return c == kCmdWrite || c == kCmdEraseWrite || c == kCmdEraseWriteAlternate ||
         c == kCmdEraseAllUnprotected || c == kCmdWriteStructured;
}

// Read-after-write byte (byte 2): X'80' asks for erase all unprotected first.
inline constexpr uint8_t kEraseFirst = 0x80;

// WCC bits (of the 6-bit value).
inline constexpr uint8_t kWccReset = 0x20;
inline constexpr uint8_t kWccPrinterFormat = 0x10;
inline constexpr uint8_t kWccStartPrinter = 0x08;
inline constexpr uint8_t kWccAlarm = 0x04;
inline constexpr uint8_t kWccRestore = 0x02;
inline constexpr uint8_t kWccResetMdt = 0x01;

// Orders, ASCII form.
inline constexpr uint8_t kOrderSF = 0x1D;
inline constexpr uint8_t kOrderSFE = 0x10;
inline constexpr uint8_t kOrderSBA = 0x11;
inline constexpr uint8_t kOrderSA = 0x08;
inline constexpr uint8_t kOrderMF = 0x06;
inline constexpr uint8_t kOrderIC = 0x13;
inline constexpr uint8_t kOrderPT = 0x09;
inline constexpr uint8_t kOrderRA = 0x14;
inline constexpr uint8_t kOrderEUA = 0x12;
inline constexpr uint8_t kOrderNL = 0x0A;
inline constexpr uint8_t kOrderCR = 0x0D;
inline constexpr uint8_t kOrderEM = 0x19;
inline constexpr uint8_t kOrderFF = 0x0C;

// Orders, EBCDIC form, where they differ.
inline constexpr uint8_t kEbcdicSFE = 0x29;
inline constexpr uint8_t kEbcdicSA = 0x2B;
inline constexpr uint8_t kEbcdicMF = 0x2C;
inline constexpr uint8_t kEbcdicPT = 0x05;
inline constexpr uint8_t kEbcdicRA = 0x3C;

// The orders that end a field's data run.
inline bool is_order(uint8_t b) {
  switch (b) {
    case kOrderSF: case kOrderSFE: case kOrderSBA: case kOrderSA: case kOrderIC:
    case kOrderPT: case kOrderRA: case kOrderEUA: case kOrderMF:
      return true;
    default:
      return false;
  }
}

inline bool is_control(uint8_t b) {
  return b == kOrderNL || b == kOrderCR || b == kOrderEM || b == kOrderFF;
}

// Attribute types of type/value pairs.
inline constexpr uint8_t kTypeReset = 0x00;
inline constexpr uint8_t kTypeField = 0xC0;
inline constexpr uint8_t kTypeHighlight = 0x41;
inline constexpr uint8_t kTypeColour = 0x42;
inline constexpr uint8_t kTypeCharset = 0x43;
inline constexpr uint8_t kTypeOutlining = 0xC2;
inline constexpr uint8_t kTypeShiftCreation = 0xFE;

inline constexpr uint8_t kHighlightBlink = 0xF1;
inline constexpr uint8_t kHighlightReverse = 0xF2;
inline constexpr uint8_t kHighlightUnderscore = 0xF4;
inline constexpr uint8_t kCharsetDoubleByte = '8';

// Field attribute bits (6-bit value); kAttrPosition marks an attribute position.
inline constexpr uint8_t kAttrPosition = 0x80;
inline constexpr uint8_t kAttrProtected = 0x20;
inline constexpr uint8_t kAttrNumeric = 0x10;
inline constexpr uint8_t kAttrDisplayMask = 0x0C;
inline constexpr uint8_t kAttrIntensified = 0x08;
inline constexpr uint8_t kAttrNonDisplay = 0x0C;
inline constexpr uint8_t kAttrModified = 0x01;

// Extended byte bits.
inline constexpr uint8_t kExtDoubleByte = 0x20;
inline constexpr uint8_t kExtShiftCreation = 0x10;
inline constexpr uint8_t kExtOutlineMask = 0x0F;

// AIDs, ASCII form.
inline constexpr uint8_t kAidEnter = '\'';
inline constexpr uint8_t kAidClear = '_';
inline constexpr uint8_t kAidPA1 = '%';
inline constexpr uint8_t kAidPA2 = '>';
inline constexpr uint8_t kAidPA3 = ',';
inline constexpr uint8_t kAidNone = '-';
inline constexpr uint8_t kAidSynthetic = 0xFE;
// PF1..PF24 in order.
extern const uint8_t kAidPF[24];

inline bool is_short_read_aid(uint8_t aid) {
  return aid == kAidClear || aid == kAidPA1 || aid == kAidPA2 || aid == kAidPA3;
}

// The 3270 code table, indexed by 6-bit value.
extern const uint8_t kCodeAscii[64];
extern const uint8_t kCodeEbcdic[64];

// The 6-bit value of an ASCII-form code-table character; a character not in the table is
// returned unchanged.
uint8_t code_value(uint8_t c);
// The ASCII-form character of a 6-bit value (only the low six bits are used).
inline uint8_t code_char(uint8_t v) { return kCodeAscii[v & 0x3F]; }

// A code-table byte of one form to the same index in the other; not found: unchanged.
uint8_t code_to_ebcdic(uint8_t c);
uint8_t code_to_ascii(uint8_t c);

// 12-bit buffer address: 64 x value(first) + value(second), 0-based.
inline uint32_t decode_address(uint8_t first, uint8_t second) {
  return 64u * code_value(first) + code_value(second);
}
inline void encode_address(uint32_t address, uint8_t* out) {
  out[0] = code_char(static_cast<uint8_t>((address / 64) & 0x3F));
  out[1] = code_char(static_cast<uint8_t>(address % 64));
}

}  // namespace qrv::ds
