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

  Eib& eib() const { return *p_.eib; }
  Control& control() { return p_.control; }
  vosk_program* raw() { return &p_; }
  uint16_t action() const { return be16(p_.control.action); }

 private:
  vosk_program p_;
};

}  // namespace vosk
