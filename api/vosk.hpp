// The VOSK application interface for C++ programs: the records of vosk.h with typed
// accessors, and a Program that carries the entry code and the command call.
//
//   static char ws[100];
//   static vosk::Program prog(ws, sizeof ws);
//   extern "C" int32_t MYPROG(void* eib, void* commarea) {
//     if (!prog.enter(eib, commarea)) return 0;
//     ...
//   }
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "api/vosk.h"
#include "api/vosk_commands.h"

namespace vosk {

using Eib = vosk_eib;
using Control = vosk_control;
using Arg0 = vosk_arg0;

inline uint16_t be16(const unsigned char* p) { return vosk_be16(p); }
inline uint32_t be32(const unsigned char* p) { return vosk_be32(p); }
inline void set_be16(unsigned char* p, uint16_t v) { vosk_set_be16(p, v); }
inline void set_be32(unsigned char* p, uint32_t v) { vosk_set_be32(p, v); }

// EIB fields as numbers.
inline uint32_t resp(const Eib& e) { return be32(e.eibresp); }
inline uint32_t resp2(const Eib& e) { return be32(e.eibresp2); }
inline uint16_t calen(const Eib& e) { return be16(e.eibcalen); }
inline uint16_t fn(const Eib& e) { return be16(e.eibfn); }
inline int64_t task_number(const Eib& e) { return vosk_packed(e.eibtaskn, 4); }
inline int64_t date(const Eib& e) { return vosk_packed(e.eibdate, 4); }
inline int64_t time(const Eib& e) { return vosk_packed(e.eibtime, 4); }

// A fixed-width text field as a view (trailing blanks kept).
template <std::size_t N>
std::string_view text(const char (&field)[N]) { return std::string_view(field, N); }

class Program {
 public:
  Program(void* working_storage, uint32_t ws_length, uint8_t options = 0,
          uint16_t linkage_length = 0)
      : p_(VOSK_PROGRAM(working_storage, ws_length, options, linkage_length)) {}

  // The entry code; false: the start failed and the program must return at once.
  bool enter(void* eib, void* commarea) { return vosk_enter(&p_, eib, commarea) == 0; }

  // Issues a command through `slot`: function code `fn`, option bytes 3 to 7 and the
  // arguments as (number, address) pairs. Answers VOSK_CONTINUE, VOSK_RETURN or a label.
  int issue(int slot, uint16_t fn, std::initializer_list<std::pair<int, void*>> args,
            std::initializer_list<uint8_t> options = {}) {
    vosk_arg0 a0{};
    set_be16(a0.fn, fn);
    int i = 2;
    for (uint8_t o : options) {
      if (i < 7) a0.opt[i++] = o;
    }
    vosk_arglist list{};
    for (const auto& [n, address] : args) {
      if (n >= 1 && n <= VOSK_MAX_ARGS) list[n] = address;
    }
    return vosk_issue(&p_, slot, &a0, list);
  }

  // BMS commands (the builders of vosk_commands.h, with the options as there).
  int send_map(const char* map7, const char* set7, const void* from, uint8_t o5 = 0,
               uint8_t o6 = 0, uint8_t o7 = 0, void** set = nullptr,
               const uint16_t* cursor = nullptr, const char* reqid2 = nullptr) {
    return vosk_send_map(&p_, map7, set7, from, set, cursor, reqid2, o5, o6, o7);
  }
  // Into `into` (or, with `set`, the pointer field `into`); from the terminal, or from
  // `from` with its halfword length field `length`.
  int receive_map(const char* map7, const char* set7, void* into, bool set = false,
                  const void* from = nullptr, unsigned char* length = nullptr,
                  uint8_t o6 = 0) {
    return vosk_receive_map(&p_, map7, set7, into, set ? 1 : 0, from, length, o6);
  }
  int send_text(const char* text, uint16_t length, uint8_t o5 = 0, uint8_t o6 = 0,
                uint8_t o7 = 0, const void* header = nullptr, const void* trailer = nullptr,
                const uint16_t* justify = nullptr, void** set = nullptr,
                const uint16_t* cursor = nullptr, const char* reqid2 = nullptr) {
    return vosk_send_text(&p_, text, length, set, cursor, reqid2, header, trailer, justify, o5,
                          o6, o7);
  }
  int send_text_noedit(const void* data, uint32_t length, const unsigned char* ctlchar = nullptr,
                       uint8_t o5 = 0, uint8_t o6 = 0) {
    return vosk_send_text_noedit(&p_, data, length, length > 0xFFFF, ctlchar, nullptr, nullptr,
                                 o5, o6);
  }
  int send_text_mapped(const void* data, uint16_t length, uint8_t o6 = 0) {
    return vosk_send_text_mapped(&p_, data, length, nullptr, nullptr, o6);
  }
  int send_control(uint8_t o5 = 0, uint8_t o6 = 0, uint8_t o7 = 0,
                   const uint16_t* cursor = nullptr, void** set = nullptr) {
    return vosk_send_control(&p_, set, cursor, nullptr, o5, o6, o7);
  }
  int send_page(const char* tran4 = nullptr, uint8_t o4 = 0, void** set = nullptr,
                const void* trailer = nullptr) {
    return vosk_send_page(&p_, tran4, set, trailer, o4, 0);
  }
  int purge_message() { return vosk_purge_message(&p_); }

  Eib& eib() const { return *p_.eib; }
  Control& control() { return p_.control; }
  vosk_program* raw() { return &p_; }
  uint16_t action() const { return be16(p_.control.action); }

 private:
  vosk_program p_;
};

}  // namespace vosk
