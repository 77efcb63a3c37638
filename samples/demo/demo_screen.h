// The 3270 screen helpers the DEMO programs share: buffer addresses, fields, the typed
// fields of an inbound stream, and the send and receive of a whole screen.
#pragma once

#include <cstring>
#include <map>
#include <string>

#include "api/vosk.hpp"

namespace demo {

constexpr uint16_t kSend = 0x0404, kReceive = 0x0402, kDisconnect = 0x0414;
constexpr uint8_t kResp = 0x20;  // option byte 3: the program tests EIBRESP itself

// Field attributes.
constexpr uint8_t kProtected = 0x20, kNumeric = 0x10, kBright = 0x08, kDark = 0x0C,
                  kModified = 0x01;

// Attention identifiers as the program sees them.
constexpr unsigned char kEnter = '\'', kClear = '_', kPf2 = '2', kPf3 = '3';

// The 3270 code table (6-bit values to characters of the stream).
inline const char kCode[65] = " ABCDEFGHI[.<(+!&JKLMNOPQR]$*);^-/STUVWXYZ|,%_>?0123456789:#@'=\"";

inline std::string address(int a) { return {kCode[(a >> 6) & 0x3F], kCode[a & 0x3F]}; }
inline int decode(unsigned char hi, unsigned char lo) {
  const char* h = std::strchr(kCode, hi);
  const char* l = std::strchr(kCode, lo);
  if (h == nullptr || l == nullptr || hi == 0 || lo == 0) return -1;
  return static_cast<int>((h - kCode) * 64 + (l - kCode));
}
inline std::string at(int row, int column) { return "\x11" + address(row * 80 + column); }
inline std::string field(uint8_t attribute) { return std::string("\x1d") + kCode[attribute & 0x3F]; }
// The screen position of the first character of the field whose attribute is at row, column.
constexpr int data_at(int row, int column) { return row * 80 + column + 1; }

inline std::string text(const unsigned char* p, int n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}
inline std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  size_t b = 0;
  while (b < s.size() && s[b] == ' ') ++b;
  return s.substr(b);
}

// The typed fields of an inbound stream by the position of their first character.
inline std::map<int, std::string> typed_fields(const unsigned char* in, int n) {
  std::map<int, std::string> out;
  int i = 0;
  while (i + 3 <= n) {
    if (in[i] != 0x11) {
      ++i;
      continue;
    }
    const int a = decode(in[i + 1], in[i + 2]);
    int j = i + 3;
    while (j < n && in[j] != 0x11) ++j;
    out[a] = text(in + i + 3, j - i - 3);
    i = j;
  }
  return out;
}

// Sends a whole screen (keyboard restored, modified flags reset).
inline int send_screen(vosk::Program& prog, const std::string& data) {
  unsigned char length[2];
  vosk::set_be16(length, static_cast<uint16_t>(data.size()));
  unsigned char wcc = static_cast<unsigned char>(kCode[0x03]);
  return prog.issue(VOSK_SLOT_TCPAP, kSend, {{1, const_cast<char*>(data.data())}, {2, length}, {6, &wcc}},
                    {kResp, 0, 0x04});
}

// Receives the operator's answer into `in`; its length, or -1 when the program must return.
inline int receive_screen(vosk::Program& prog, unsigned char* in, uint16_t size) {
  unsigned char length[2];
  vosk::set_be16(length, size);
  if (prog.issue(VOSK_SLOT_TCPAP, kReceive, {{3, in}, {4, length}}, {kResp}) == VOSK_RETURN) return -1;
  return vosk::be16(length);
}

}  // namespace demo
