// The change handlers: find the entry, take exclusive use of it, check every option, apply
// the collected changes only when all passed, give exclusive use back.
#include <cstring>
#include <map>

#include "global/lock.h"
#include "global/records/file_definition.h"
#include "global/records/terminal_block.h"
#include "task/records/dispatcher.h"
#include "resource/qrvesysp/sysp.h"

namespace qrv::sysp {

namespace {

// The values collected by the walk: the option's value by code (texts keep their option).
struct Collected {
  std::map<uint16_t, uint32_t> values;
  std::map<uint16_t, Option> options;
  bool has(uint16_t code) const { return values.count(code) != 0; }
  // An absent code reads as 0, the same as a given 0, so the handlers ask has() before they use a
  // value.
  uint32_t operator[](uint16_t code) const {
    auto it = values.find(code);
    return it != values.end() ? it->second : 0;
  }
};

// A check: 0 accepts, else the second word of the refusal. Unknown codes answer
// kUnknownOption.
template <typename Check>
bool collect(Sysp& s, Collected& out, Check check) {
  // Values are gathered here and the entry is left alone, so a refusal at the last option undoes
  // nothing: the handler sees false and skips its whole apply step, even for the options that
  // passed earlier.
  bool passed = true;
  walk(s.c.arg(2), [&](const Option& o) {
    const uint32_t value = value32(o);
    const uint32_t refused = check(o, value);
    if (refused != 0) {
      s.invreq(refused);
      passed = false;
      return false;
    }
    out.values[o.code] = value;
    out.options.emplace(o.code, o);
    return true;
  });
  return passed;
}

bool one_of(uint32_t v, std::initializer_list<uint32_t> ok) {
  for (uint32_t x : ok) {
    if (v == x) return true;
  }
  return false;
}
uint32_t only(uint32_t v, std::initializer_list<uint32_t> ok, uint32_t refused) {
  return one_of(v, ok) ? 0 : refused;
}
// Option values are gathered unsigned. Range checks go through this so that X'FFFFFFFF' counts as
// -1 and falls below a lower bound of 0.
int32_t signed_value(uint32_t v) { return static_cast<int32_t>(v); }

// Looks the entry up, takes exclusive use; null when the command is done.
uint8_t* entry_for_change(Sysp& s, FamilyId f) {
  if (s.c.missing(1)) return nullptr;
  // The entry comes back without exclusive use. Each handler calls take itself, after any test
  // that ends the command early, so those early returns owe no give_back.
  uint8_t* e = locate(s, f, 1);
  return e;
}

}  // namespace

void change_program(Sysp& s) {
  uint8_t* e = entry_for_change(s, kPrograms);
  if (e == nullptr) return;
  auto* p = reinterpret_cast<ProgramEntry*>(e);
  // A kind 2 entry answers 17 to options 39, 45, 87 and 194 before their values are looked at; 201
  // and 247 are treated as for any other program.
  const bool remote = p->kind == 2;
  take(s.c, p);
  Collected got;
  const bool passed = collect(s, got, [&](const Option& o, uint32_t v) -> uint32_t {
    switch (o.code) {
      case 39: return remote ? 17 : only(v, {371}, 9);
      case 45: return remote ? 17 : only(v, {168}, 5);
      case 87: return remote ? 17 : only(v, {384}, 20);
      case 194: return remote ? 17 : only(v, {173, 174}, 4);
      case 201: return only(v, {23, 24}, 2);
      case 247: return 0;
      default: return kUnknownOption;
    }
  });
  if (passed) {
    if (got.has(201)) p->disabled = got[201] == 24 ? 1 : 0;
    // Option 247 hands a value back instead of setting one: 167 is stored through the option's
    // target, if it has one, and the entry stays as it is.
    if (got.has(247)) {
      uint8_t* t = got.options.at(247).target();
      if (t != nullptr) store_be32(t, 167);
    }
  }
  give_back(s.c, p);
}

void change_transaction(Sysp& s) {
  uint8_t* e = entry_for_change(s, kTransactions);
  if (e == nullptr) return;
  auto* t = reinterpret_cast<TransactionEntry*>(e);
  // The first character of the entry's own id decides this, and it changes the answers to options
  // 201 and 218 below.
  const bool system_transaction = t->id[0] == 'C';
  take(s.c, t);
  Collected got;
  const bool passed = collect(s, got, [&](const Option& o, uint32_t v) -> uint32_t {
    switch (o.code) {
      case 72: return only(v, {186, 187}, 8);
      case 158: return v >= 1 && v <= 255 ? 0 : 9;
      case 166: return only(v, {161}, 2);
      // The value is tested before the kind of transaction: 30 is refused with 3 for every id,
      // while 24 passes for an id such as ABCD and is refused with 4 for one that starts with C.
      case 201: return !one_of(v, {23, 24}) ? 3 : system_transaction ? 4 : 0;
      // No value of this option is accepted. The test just picks the word: 6 for a C transaction
      // with 1 to 10, otherwise 5.
      case 218: return system_transaction && v >= 1 && v <= 10 ? 6 : 5;
      case 226: return only(v, {176}, 7);
      default: return kUnknownOption;
    }
  });
  if (passed) {
    if (got.has(72)) t->switch_72 = got[72] == 187 ? 1 : 0;
    // The check held the value to 1 to 255, so the cast to one byte loses nothing. Widening that
    // range would need a wider field.
    if (got.has(158)) t->priority = static_cast<uint8_t>(got[158]);
    if (got.has(201)) t->disabled = got[201] == 24 ? 1 : 0;
  }
  give_back(s.c, t);
}

void change_td_queue(Sysp& s) {
  uint8_t* e = entry_for_change(s, kTdQueues);
  if (e == nullptr) return;
  auto* q = reinterpret_cast<TdQueueEntry*>(e);
  // Both kinds are refused before exclusive use is taken, which is why these returns have no
  // give_back.
  if (q->kind == 3) {
    s.invreq(12);
    return;
  }
  if (q->kind == kTdIndirect) {
    s.invreq(13);
    return;
  }
  const bool extra = q->kind == 1;
  take(s.c, q);
  Collected got;
  const bool passed = collect(s, got, [&](const Option& o, uint32_t v) -> uint32_t {
    switch (o.code) {
      case 19: return extra ? 6 : only(v, {213, 214}, 7);
      case 21: return extra ? 4 : 0;
      case 22: return extra ? 5 : 0;
      case 77: return only(v, {23, 24}, 10);
      case 143: return q->kind == 0 ? 9 : only(v, {18, 19}, 8);
      // A kind 1 queue gets 2 whatever the value. For the others the test is signed: 32767 passes,
      // while 32768 and X'FFFFFFFF' (-1) are refused with 3.
      case 230: return extra ? 2 : signed_value(v) >= 0 && signed_value(v) <= 32767 ? 0 : 3;
      default: return kUnknownOption;
    }
  });
  if (passed) {
    if (got.has(19)) q->trigger_terminal_flag = got[19] == 213 ? 1 : 0;
    // The collected number does not serve for a text, so the four characters are fetched now
    // through the Option kept by the walk.
    if (got.has(21)) value_text(s, got.options.at(21), q->terminal_or_remote, 4);
    if (got.has(22)) value_text(s, got.options.at(22), q->transaction_or_system, 4);
    if (got.has(77)) q->extra = got[77] == 24 ? 1 : 0;
    if (got.has(230)) q->trigger_level.set(got[230]);
  }
  give_back(s.c, q);
}

namespace {

// The terminal of the task itself: its id is at the start of the terminal block.
bool own_terminal(const Command& c, const TerminalEntry* t) {
  // A task without a block or a terminal has no own terminal, so the answer is false and
  // change_terminal's option 192 is not refused on that ground.
  const TerminalBlock* tb = c.block != nullptr ? c.block->terminal : nullptr;
  return tb != nullptr && std::memcmp(tb->terminal_id(), t->id, 4) == 0;
}

bool blank4(const char* t) { return std::memcmp(t, "    ", 4) == 0; }

// Whether the 4 characters name a defined transaction (the program-control service), with
// the task's own request field put back afterwards.
bool transaction_defined(Command& c, const char id[4]) {
  ExecVector& v = *c.v;
  // Without the service no name can be confirmed. The answer is then false, and change_terminal
  // refuses any nonblank name in option 137.
  NoArgEntry pcpvr = slot<Slot::Pcpvr>(v);
  if (pcpvr == nullptr) return false;
  char saved[4];
  std::memcpy(saved, v.pc.transaction, 4);
  const uint8_t function = v.pc.function;
  std::memcpy(v.pc.transaction, id, 4);
  v.pc.function = kPcTransaction;
  pcpvr();
  const bool found = v.pc.result == kPcFound;
  std::memcpy(v.pc.transaction, saved, 4);
  v.pc.function = function;
  return found;
}

}  // namespace

void change_terminal(Sysp& s) {
  uint8_t* e = entry_for_change(s, kTerminals);
  if (e == nullptr) return;
  auto* t = reinterpret_cast<TerminalEntry*>(e);
  // Entries differ in length, and the fields written at the end lie near the tail, so the checks
  // compare the length with the end of each field: four bytes at 0x60 need 0x64, the byte at 0x72
  // needs 0x73, the byte at 0x87 needs 0x88. A shorter entry is refused, which keeps the later
  // writes inside it. A new tail field needs the same test.
  const uint32_t length = terminal_entry_length(e);
  take(s.c, t);
  Collected got;
  const bool passed = collect(s, got, [&](const Option& o, uint32_t v) -> uint32_t {
    char chars[4];
    switch (o.code) {
      // Value 69 is refused with 25 while the flag is 1. The flag tested is the one before this
      // command, so a 73 in the same list does not help.
      case 2: return !one_of(v, {69, 70, 72}) ? 2 : v == 69 && t->flag == 1 ? 25 : 0;
      case 9:
        value_text(s, o, chars, 4);
        return blank4(chars) ? 0 : kUnknownOption;
      case 10: return only(v, {447}, 41);
      case 20: return only(v, {75, 76}, 4);
      case 47: return only(v, {68}, 7);
      case 62: return only(v, {444, 445}, 40);
      case 88: return only(v, {363}, 27);
      case 137:
        if (length < 0x64) return 35;
        value_text(s, o, chars, 4);
        return blank4(chars) || transaction_defined(s.c, chars) ? 0 : 35;
      case 139: return only(v, {422}, 38);
      case 149: return only(v, {79, 80}, 9);
      case 157: {
        value_text(s, o, chars, 4);
        if (blank4(chars)) return 0;
        char name[8];
        std::memset(name, ' ', 8);
        std::memcpy(name, chars, 4);
        // The table key is eight characters, so the four given are padded with blanks before the
        // lookup. A blank name was accepted above without one.
        return find(s.c, kTerminals, name) != nullptr ? 0 : 35;
      }
      case 164: return only(v, {449}, 42);
      case 167: return only(v, {236, 237}, 21);
      case 176: return only(v, {443}, 39);
      // Value 74 would set the flag on the entry, and a task may not do that to the terminal it
      // runs on: it gets 11, while a value other than 73 or 74 gets 13.
      case 192: return !one_of(v, {73, 74}) ? 13 : v == 74 && own_terminal(s.c, t) ? 11 : 0;
      case 216: {
        const uint8_t* b = o.target();
        return b != nullptr && b[0] == 0 ? 0 : 35;
      }
      case 220: return length < 0x73 ? 15 : v <= 255 ? 0 : 15;
      case 226: return only(v, {176}, 22);
      case 232: return only(v, {77}, 18);
      case 235: return length < 0x88 ? 43 : only(v, {450, 451, 452}, 43);
      case 251: return only(v, {365}, 28);
      default: return kUnknownOption;
    }
  });
  if (passed) {
    if (got.has(192)) t->flag = got[192] == 74 ? 1 : 0;
    if (got.has(137)) value_text(s, got.options.at(137), reinterpret_cast<char*>(e) + 0x60, 4);
    if (got.has(220)) e[0x72] = static_cast<uint8_t>(got[220]);
    // 450 is stored as 1, 452 as 2, and 451, the one other value the check lets through, as 0.
    if (got.has(235)) e[0x87] = got[235] == 450 ? 1 : got[235] == 452 ? 2 : 0;
  }
  give_back(s.c, t);
}

void change_netname(Sysp& s) {
  if (s.c.missing(1) || s.c.missing(2)) return;
  uint8_t* e = locate(s, kNetnames, 1);
  if (e == nullptr) return;
  take(s.c, e);
  // Argument 2 is a single four-byte value here, not an option list to walk. 363 is accepted and
  // changes nothing in the entry; anything else is refused with 27.
  if (load_be32(s.c.arg(2)) != 363) s.invreq(27);
  give_back(s.c, e);
}

void change_connection(Sysp& s) {
  uint8_t* e = entry_for_change(s, kConnections);
  if (e == nullptr) return;
  auto* t = reinterpret_cast<TerminalEntry*>(e);
  take(s.c, t);
  Collected got;
  bool passed = collect(s, got, [&](const Option& o, uint32_t v) -> uint32_t {
    switch (o.code) {
      case 2: return only(v, {69, 70}, 3);
      case 88: return only(v, {363}, 12);
      case 153: return only(v, {127}, 8);
      case 167: return only(v, {236, 237}, 7);
      case 192: return only(v, {73, 74}, 4);
      case 251: return only(v, {365}, 13);
      default: return kUnknownOption;
    }
  });
  if (passed) {
    // These tests weigh options against each other and against the entry, so they wait until the
    // walk is over and the order in the list does not matter. The flag is the one before the
    // change: with flag 1, a list of 69 and 73 is refused with 2, although 73 alone would clear
    // the flag.
    const bool in_service_wanted = got.has(2) && got[2] == 69;
    const bool out_of_service = t->flag == 1;
    if ((in_service_wanted && got.has(192) && got[192] == 74) ||
        (in_service_wanted && out_of_service) ||
        (got.has(192) && got[192] == 74 && !out_of_service && e[0x53] != 0)) {
      s.invreq(2);
      passed = false;
    }
  }
  if (passed && got.has(192)) {
    // Value 73 clears a flag of 1 and leaves any other flag value alone.
    if (got[192] == 74) t->flag = 1;
    else if (t->flag == 1) t->flag = 0;
  }
  give_back(s.c, t);
}

namespace {

// The module's own value of system option 126.
uint32_t& kept_126() {
  // Ordinary static storage: each process that loads the module has its own copy, which reads 0
  // until option 126 is accepted there.
  static uint32_t value = 0;
  return value;
}

}  // namespace

void change_system(Sysp& s) {
  RegionArea* area = s.c.area;
  if (area == nullptr) return;
  take(s.c, area);
  Collected got;
  const bool passed = collect(s, got, [&](const Option& o, uint32_t raw) -> uint32_t {
    const int32_t v = signed_value(raw);
    auto range = [&](int32_t lo, int32_t hi, uint32_t refused) -> uint32_t {
      return v >= lo && v <= hi ? 0 : refused;
    };
    switch (o.code) {
      // Refused for every value: 12 inside 200 to 65535, 3 outside it.
      case 6: return v >= 200 && v <= 65535 ? 12 : 3;
      case 14:
        // With no task process count in the area the option is refused whatever its value. The
        // text goes into bytes 1 to 5 of EIBRCODE here, before collect raises the INVREQ.
        if (area->task_processes.get() == 0) {
          std::memcpy(s.c.eib->eibrcode + 1, "1TASK", 5);
          return 2;
        }
        return range(2, 999, 2);
      // A range of 0 to 0 accepts zero alone; the options that follow in this form differ in their
      // refusal word.
      case 48: return range(0, 0, 4);
      case 74: return range(0, 0, 8);
      case 80: return range(0, 0, 19);
      case 82: return range(0, 0, 18);
      case 238: return range(0, 0, 17);
      case 70:
      case 75:
      case 252:
      case 136: return 0;
      case 72: return only(raw, {184, 185}, 9);
      case 126: return range(32, 999, 1);
      case 130: return range(1, 255, 7);
      case 165: return range(0, 65535, 14);
      case 184: return range(500, 2700000, 6);
      case 186: return range(0, 5000, 15);
      case 223: return range(100, 20000, 5);
      default: return kUnknownOption;
    }
  });
  if (passed) {
    if (got.has(14)) {
      // The count is stored under the area lock as well as exclusive use. unlock_area runs just
      // when lock_area answered 0, so a lock that was not obtained is not released. The check's
      // limit of 999 makes the 16-bit cast exact.
      const bool locked = lock_area() == 0;
      area->task_processes.set(static_cast<uint16_t>(got[14]));
      if (locked) unlock_area();
    }
    if (got.has(126)) kept_126() = got[126];
    if (got.has(136)) {
      // Like option 247 of a program, this one answers the caller: 999 goes to the option's target
      // and the area is not changed.
      uint8_t* t = got.options.at(136).target();
      if (t != nullptr) store_be32(t, 999);
    }
  }
  give_back(s.c, area);
}

}  // namespace qrv::sysp
