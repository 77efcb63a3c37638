/*
 * Converts characters between ASCII, EBCDIC and a six-bit code value by their position in two
 * parallel 64-entry tables. A character that is not in the table searched comes back unchanged.
 */
#include "terminal/datastream/datastream.h"

namespace qrv::ds {

// Indexed by key number less one: PF1 is '1', PF12 is '@', PF24 is '<'.
const uint8_t kAidPF[24] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', ':', '#', '@',
                            'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', '[', '.', '<'};

// The index is the code value, so the order must match kCodeEbcdic entry for entry: 'A' and 0xC1
// both stand at 1.
const uint8_t kCodeAscii[64] = {
    ' ', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', '[', '.', '<', '(', '+', '!',
    '&', 'J', 'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R', ']', '$', '*', ')', ';', '^',
    '-', '/', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', '|', ',', '%', '_', '>', '?',
    '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', ':', '#', '@', '\'', '=', '"'};

const uint8_t kCodeEbcdic[64] = {
    0x40, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
    0x50, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F,
    0x60, 0x61, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F};

namespace {

int find(const uint8_t* table, uint8_t c) {
  for (int i = 0; i < 64; ++i) {
    if (table[i] == c) return i;
  }
  return -1;
}

}  // namespace

// 'A' gives 1 and '0' gives 48, while a lower-case 'a' stays 0x61.
uint8_t code_value(uint8_t c) {
  int i = find(kCodeAscii, c);
  return i < 0 ? c : static_cast<uint8_t>(i);
}

uint8_t code_to_ebcdic(uint8_t c) {
  int i = find(kCodeAscii, c);
  return i < 0 ? c : kCodeEbcdic[i];
}

uint8_t code_to_ascii(uint8_t c) {
  int i = find(kCodeEbcdic, c);
  return i < 0 ? c : kCodeAscii[i];
}

}  // namespace qrv::ds
