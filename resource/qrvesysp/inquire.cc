// The inquiry handlers: each looks its resource up (or steps a browse) and stores one value
// per option, mostly fixed state numbers of the interface chosen from bytes of the entry.
#include <cstring>
#include <memory>

#include "global/records/file_definition.h"
#include "resource/qrvesysp/sysp.h"
#include "task/records/task_services.h"

namespace qrv::sysp {

namespace {

// Walks the option list of argument 2: `values(code, out)` stores the value of a known
// code; an unknown one gives INVREQ 255 and the walk goes on.
template <typename Values>
void answer(Sysp& s, Values values) {
  walk(s.c.arg(2), [&](const Option& o) {
    Out out(s, o);
    values(o.code, out);
    // Out::bytes sets done even when it refuses a value too wide for an inline receiver, so that
    // refusal is not followed by a second one here. A code that reaches the default case of a
    // handler's switch stores nothing and is reported at this point.
    if (!out.done) s.invreq(kUnknownOption);
    return true;
  });
}

// Wraps the pointer and a length without copying the entry, so the length given must be that of
// the entry variant actually pointed to.
EntryView view(const void* e, uint32_t length) {
  return EntryView{static_cast<const uint8_t*>(e), length};
}

// Characters of an entry: `n` bytes at `off`, blanks for a field past the entry.
void entry_text(Out& out, const EntryView& e, uint32_t off, std::size_t n) {
  if (e.inside(off, static_cast<uint32_t>(n))) {
    // The text is converted to the caller's code set, and the other branch writes blanks of the
    // same width. The receiver is therefore overwritten in full either way and keeps no old
    // characters.
    out.text(e.p + off, n);
  } else {
    out.blanks(n);
  }
}

// State byte 1 has no case of its own: it and every value above 4 answer 19. Transient queues do
// not use this mapping, because their state 4 answers 225 and not 22.
uint32_t open_state(uint8_t s34) {
  switch (s34) {
    case 0: return 18;
    case 2: return 20;
    case 3: return 21;
    case 4: return 22;
    default: return 19;
  }
}

// A "no address" pointer: null (the native form of the interface).
void no_address(Out& out) { out.pointer(nullptr); }

}  // namespace

void inquire_file(Sysp& s) {
  uint8_t* a = locate(s, kFiles, 1);
  if (a == nullptr) return;
  const auto* fa = reinterpret_cast<const FileDefinition*>(a);
  const FileDefinition* fb = fa;
  if (fa->kind == kFilePath) {
    // Uses find and not locate, because the base is a second lookup within the same command and
    // must not disturb the browse record of the file family.
    fb = reinterpret_cast<const FileDefinition*>(find(s.c, kFiles, fa->base_name));
    if (fb == nullptr) {
      // The command ends before the option walk, so no option is stored. In a browse, locate has
      // already given back the name and moved the position, so the next step goes on behind this
      // path.
      s.fail(kRespFilenotfound, 1111, 0x0C);
      s.rcode_text("NO-PRI");
      return;
    }
  }
  const EntryView A = view(fa, kFileDefinitionLength);
  // B is the same entry as A except for a path, where it is the base file. Options 170 and 172,
  // and 234 for a path, read B, so a path answers them with the values of its base.
  const EntryView B = view(fb, kFileDefinitionLength);
  const bool remote = A.b(0x19) == kFileRemote;
  answer(s, [&](uint16_t code, Out& out) {
    switch (code) {
      case 1: out.full(remote ? 4 : 3); break;
      case 5: out.full(A.b(0x1a) == 0 ? 41 : 42); break;
      case 31:
      // 44 blanks do not fit the 8 bytes of an inline receiver, so an option of that form is
      // refused with INVREQ 255 by Out::bytes.
      case 67: out.blanks(44); break;
      case 33: out.full(16); break;
      case 34:
      case 35:
      case 121:
      case 124: out.full(0); break;
      case 36: out.full(A.b(0x1b) == 0 ? 39 : 40); break;
      case 60: out.full(A.b(0x1c) == 0 ? 43 : 44); break;
      case 66: out.full(27); break;
      case 76: out.full(32); break;
      case 77: {
        const uint8_t e = A.b(0x18);
        // The numbers do not follow the byte's order: 0 gives 23, 2 gives 33, 3 gives 25, and 1 or
        // anything else gives 24.
        out.full(e == 0 ? 23 : e == 2 ? 33 : e == 3 ? 25 : 24);
        break;
      }
      case 85:
      case 177:
      case 203: out.full(1); break;
      case 97: out.full(A.b(0x1f) == 0 ? 354 : 361); break;
      case 110: out.half(1); break;
      case 113: out.half(A.h(0x3c)); break;
      case 114: out.half(A.h(0x3e)); break;
      case 140: {
        const uint8_t k = A.b(0x19);
        out.full(k == kFileRemote ? 1 : k == kFilePath ? 11 : 10);
        break;
      }
      case 143: out.full(open_state(A.b(0x34))); break;
      case 169: out.full(A.b(0x35) == 0 ? 35 : 36); break;
      case 170: out.full(B.b(0x36) == 0 ? 12 : 13); break;
      case 172: out.half(B.h(0x38)); break;
      case 173: out.full(A.b(0x37) == 0 ? 29 : 30); break;
      case 178:
        // Only a remote file has these characters read from its entry; any other kind answers
        // blanks of the same width, whatever the bytes at that offset hold.
        if (remote) entry_text(out, A, 0x24, 8); else out.blanks(8);
        break;
      case 179:
        if (remote) entry_text(out, A, 0x08, 4); else out.blanks(4);
        break;
      case 211: out.full(remote ? 1 : 100); break;
      case 234: {
        const uint8_t k = A.b(0x19);
        // The start value 6 covers every kind not tested below. A path takes its answer from the
        // base: base byte 1 gives 5, while base byte 2 gives 6, although a file of kind 2 asked
        // about directly gives 7.
        uint32_t v = 6;
        if (k == 1) v = 5;
        else if (k == 2) v = 7;
        else if (k == kFileRemote) v = 1;
        else if (k == kFilePath) v = B.b(0x19) == 1 ? 5 : 6;
        out.full(v);
        break;
      }
      case 237: out.full(A.b(0x41) == 0 ? 37 : 38); break;
      // Storing nothing is how a code is declared unknown: done stays false and answer raises the
      // condition. A new case must therefore always store a value.
      default: break;
    }
  });
}

namespace {

// The entry of program `name` when its module is loaded in this process, else null. The
// program-control request of the task is kept as it was.
vosk_program_fn loaded_entry(Command& c, const char name[8]) {
  ExecVector& v = *c.v;
  // The name is 8 bytes with no terminator, so its length is given explicitly. A module missing
  // from the list ends the lookup here, before the program-control request is touched.
  if (v.services == nullptr || v.services->modules().find_name(std::string_view(name, 8)) == nullptr)
    return nullptr;
  NoArgEntry pcpvr = slot<Slot::Pcpvr>(v);
  if (pcpvr == nullptr) return nullptr;
  // The whole request is saved, not just the fields set below, because pcpvr also writes its
  // result and entry into it.
  auto saved = std::make_unique<ProgramControlRequest>(v.pc);
  std::memcpy(v.pc.name, name, 8);
  v.pc.function = kPcProgram;
  v.pc.kind = 0;
  pcpvr();
  // The entry has to be taken out before the next line, which puts the old request back over the
  // result.
  vosk_program_fn entry = v.pc.result == kPcFound ? v.pc.entry : nullptr;
  v.pc = *saved;
  return entry;
}

}  // namespace

void inquire_program(Sysp& s) {
  uint8_t* p = locate(s, kPrograms, 1);
  if (p == nullptr) return;
  const EntryView P = view(p, kProgramEntryLength);
  const uint8_t kind = P.b(0x19);
  const bool remote = kind == 2;
  // The lookup runs at most once per command and only if an option needs it. The flag is separate
  // from the pointer because null is a valid answer: without it, options 78, 104 and 118 would
  // each repeat the request for a program that is not loaded.
  bool looked = false;
  vosk_program_fn entry = nullptr;
  auto address = [&]() {
    if (!looked) entry = loaded_entry(s.c, reinterpret_cast<const char*>(p + 0x0c));
    looked = true;
    return entry;
  };
  answer(s, [&](uint16_t code, Out& out) {
    switch (code) {
      // Options 39, 43, 86 and 87 have a number of their own only for kind 0. Every other kind,
      // remote or not, answers 1.
      case 39: out.full(kind == 0 ? 371 : 1); break;
      case 43: out.full(kind == 0 ? 375 : 1); break;
      case 54: out.full(remote ? 1 : 158); break;
      case 78:
      // A program that is not loaded stores a null pointer here; this is a normal answer and
      // raises no condition.
      case 118: out.pointer(reinterpret_cast<const void*>(address())); break;
      case 86: out.full(kind == 0 ? 381 : 1); break;
      case 87: out.full(kind == 0 ? 384 : 1); break;
      // Shares the lookup with the address options, so within one command the two always agree: 1
      // goes with a null address and 164 with a real one.
      case 104: out.full(address() == nullptr ? 1 : 164); break;
      case 115: out.full(remote ? 1 : 151); break;
      case 116:
      case 239: out.full(0); break;
      case 120: out.full(166); break;
      case 162: out.full(154); break;
      case 178:
        if (remote) entry_text(out, P, 0x24, 8); else out.blanks(8);
        break;
      case 179:
        if (remote) entry_text(out, P, 0x08, 4); else out.blanks(4);
        break;
      case 180: out.full(remote ? 0 : P.h(0x1a)); break;
      case 194: out.full(remote ? 1 : 174); break;
      case 201: out.full(P.b(0x18) == 0 ? 23 : 24); break;
      case 229: out.blanks(4); break;
      default: break;
    }
  });
}

void inquire_transaction(Sysp& s) {
  uint8_t* t = locate(s, kTransactions, 1);
  if (t == nullptr) return;
  const EntryView T = view(t, kTransactionEntryLength);
  answer(s, [&](uint16_t code, Out& out) {
    switch (code) {
      case 42: out.full(205); break;
      case 68: {
        const uint8_t v = T.b(0x1b);
        // Only 1 and 2 are told apart; 0 and all other values answer 192.
        out.full(v == 1 ? 208 : v == 2 ? 340 : 192);
        break;
      }
      case 69:
      case 218: out.full(0); break;
      case 72: out.full(T.b(0x19) == 0 ? 186 : 187); break;
      case 158: out.full(T.b(0x1c)); break;
      case 159:
      case 231: out.blanks(8); break;
      // Options 160, 179 and 178 read overlapping bytes. With ABCDEFGH at 0x0c, 160 gives
      // ABCDEFGH, 179 gives ABCD and 178, which starts at 0x10, gives EFGH.
      case 160: entry_text(out, T, 0x0c, 8); break;
      case 166: out.full(161); break;
      case 178: entry_text(out, T, 0x10, 4); break;
      case 179: entry_text(out, T, 0x0c, 4); break;
      case 181: out.full(T.b(0x27) == 1 ? 204 : 202); break;
      case 182: out.full(179); break;
      case 183: out.half(T.h(0x16)); break;
      case 189: out.full(T.b(0x1a) == 1 ? 197 : 198); break;
      // The test runs the other way round from the one for programs: here only byte 1 gives 24. A
      // byte of 2 gives 23 for a transaction but 24 for a program.
      case 201: out.full(T.b(0x18) == 1 ? 24 : 23); break;
      case 213: out.full(379); break;
      case 214: out.full(158); break;
      case 226: {
        const uint8_t v = T.b(0x1e);
        // Value 1 gives 177 and value 2 gives 175, so the answers run against the byte's order;
        // anything else gives 176.
        out.full(v == 2 ? 175 : v == 1 ? 177 : 176);
        break;
      }
      case 233: out.half(T.h(0x14)); break;
      default: break;
    }
  });
}

namespace {

// The constant values of the terminal options.
bool terminal_constant(uint16_t code, uint32_t* v) {
  // Each row is an option code and its fullword answer. The search is linear, so the order of rows
  // is free, but a code must appear once because the first match wins.
  static constexpr uint16_t kTable[][2] = {
      {1, 60},    {2, 69},    {10, 447},  {16, 392},  {17, 394},  {20, 75},   {23, 395},
      {29, 398},  {46, 402},  {47, 68},   {61, 153},  {62, 444},  {71, 403},  {88, 363},
      {89, 405},  {94, 386},  {95, 408},  {102, 410}, {103, 413}, {112, 416}, {117, 418},
      {131, 420}, {139, 422}, {141, 388}, {147, 424}, {149, 79},  {152, 426}, {155, 428},
      {161, 430}, {164, 449}, {168, 432}, {176, 443}, {190, 243}, {198, 435}, {215, 0},
      {221, 437}, {222, 439}, {226, 176}, {245, 441}, {248, 412}, {251, 365}};
  for (const auto& row : kTable) {
    if (row[0] == code) {
      *v = row[1];
      // Success is told by the return value and not by the number, since 0 is a valid constant:
      // code 215 has it.
      return true;
    }
  }
  return false;
}

void terminal_options(Sysp& s, const EntryView& E) {
  answer(s, [&](uint16_t code, Out& out) {
    uint32_t constant = 0;
    // The table is asked before the switch, so a code listed there never reaches a case below. To
    // make such an option depend on the entry, its row has to be removed as well.
    if (terminal_constant(code, &constant)) {
      out.full(constant);
      return;
    }
    switch (code) {
      case 216: out.byte(0); break;
      case 219: out.half(2); break;
      case 132: out.text("U", 1); break;
      case 9:
      case 137:
      case 157:
      case 178:
      case 179:
      case 228: out.blanks(4); break;
      case 13: out.blanks(1); break;
      case 129: out.blanks(8); break;
      case 243: out.blanks(20); break;
      case 7:
      // These fields are single bytes in the entry but halfwords in the interface, so the value is
      // widened; 80 in the byte is stored as a halfword 80.
      case 11: out.half(E.b(0x6d)); break;
      case 8:
      case 12: out.half(E.b(0x6c)); break;
      case 44: out.full(E.b(0x7f) == 0xFF ? 399 : 400); break;
      case 56:
      case 148: out.half(E.h(0x6a)); break;
      case 57:
      case 150: out.half(E.h(0x68)); break;
      case 58:
      case 187: out.half(E.b(0x67)); break;
      case 59:
      case 188: out.half(E.b(0x66)); break;
      case 98: out.half(E.h(0x6e)); break;
      case 99: out.half(E.h(0x70)); break;
      case 133: {
        uint32_t v = 213;
        if (E.b(0x2e) == 2) v = 370;
        else if (E.b(0x2f) == 3) v = 372;
        else if (E.b(0x2f) == 4) v = 371;
        out.full(v);
        break;
      }
      case 144: entry_text(out, E, 0x74, 3); break;
      case 192: out.full(E.b(0x2c) == 1 ? 74 : 73); break;
      // This option and 232 test the same byte in opposite ways. With 3 they answer 373 and 1,
      // with any other value 1 and 77, so exactly one of the two is 1.
      case 193: out.full(E.b(0x2f) == 3 ? 373 : 1); break;
      case 196: {
        bool nobody = true;
        // The loop reads through the raw pointer, so the range must be tested first; the entry
        // length differs between terminal variants. An entry too short for the field counts as
        // having nobody signed on.
        if (E.inside(0x50, 8)) {
          bool blanks = true, zeros = true;
          for (int i = 0; i < 8; ++i) {
            blanks = blanks && E.p[0x50 + i] == ' ';
            zeros = zeros && E.p[0x50 + i] == 0;
          }
          // The field must be uniformly blank or uniformly zero to count as empty. Four blanks
          // followed by four zeros satisfy neither test and answer 244.
          nobody = blanks || zeros;
        }
        out.full(nobody ? 245 : 244);
        break;
      }
      case 220: out.full(E.b(0x72)); break;
      case 232: out.full(E.b(0x2f) == 3 ? 1 : 77); break;
      case 235: {
        const uint8_t v = E.b(0x87);
        out.full(v == 1 ? 450 : v == 2 ? 452 : 451);
        break;
      }
      case 240: no_address(out); break;
      case 241: out.half(E.h(0x90)); break;
      case 242: entry_text(out, E, 0x50, 8); break;
      default: break;
    }
  });
}

}  // namespace

void inquire_terminal(Sysp& s, bool by_netname) {
  uint8_t* e = nullptr;
  if (by_netname) {
    // Here argument 3 is the search key, so it has to be present; name_argument would otherwise
    // fill the key with X'FF' bytes.
    if (s.c.missing(3)) return;
    e = locate(s, kNetnames, 3);
    if (e == nullptr) return;
    // The name that was not used as the key is given back, here the 4 character identifier and in
    // the other branch the 8 character netname. A caller that left the argument out simply does
    // not get it.
    if (uint8_t* id = s.c.arg(1)) s.c.to_app(e + 0x08, id, 4);
  } else {
    e = locate(s, kTerminals, 1);
    if (e == nullptr) return;
    if (uint8_t* netname = s.c.arg(3)) s.c.to_app(e + 0x0c, netname, 8);
  }
  // The length is worked out from the entry itself, because the terminal families also let
  // connection entries through, and these have a length of their own.
  terminal_options(s, view(e, terminal_entry_length(e)));
}

void inquire_connection(Sysp& s) {
  // Connections are read from the same table as terminals; the family's filter lets only entries
  // in connection state through, so a plain terminal's name is not found here.
  uint8_t* e = locate(s, kConnections, 1);
  if (e == nullptr) return;
  const EntryView C = view(e, terminal_entry_length(e));
  answer(s, [&](uint16_t code, Out& out) {
    switch (code) {
      case 1: out.full(60); break;
      // Byte 0x2c decides first: 1 gives 70 whatever 0x53 holds. Otherwise a zero in 0x53 gives 95
      // and a nonzero value 69.
      case 2: out.full(C.b(0x2c) == 1 ? 70 : C.b(0x53) == 0 ? 95 : 69); break;
      case 25: out.full(171); break;
      case 88: out.full(363); break;
      case 134: entry_text(out, C, 0x0c, 8); break;
      case 153: out.full(127); break;
      case 163: out.full(124); break;
      case 192: out.full(C.b(0x2c) == 1 ? 74 : 73); break;
      case 249: out.full(144); break;
      case 251: out.full(365); break;
      default: break;
    }
  });
}

void inquire_system(Sysp& s) {
  // The region is a single resource: there is no name argument, no table lookup and no browse, and
  // the values come straight from the region area.
  RegionArea* r = s.c.area;
  if (r == nullptr) return;
  answer(s, [&](uint16_t code, Out& out) {
    switch (code) {
      case 6: case 48: case 73: case 74: case 79: case 80: case 81: case 82: case 130:
      case 165: case 184: case 186: case 223: case 236: case 238: out.full(0); break;
      case 14: out.half(r->task_processes.get()); break;
      case 40: {
        const uint8_t st = r->region_state;
        // States 0 and 1 give 180 and states 3 to 6 give 183. State 2 and everything above 6 give
        // 181.
        out.full(st == 0 || st == 1 ? 180 : st >= 3 && st <= 6 ? 183 : 181);
        break;
      }
      case 41:
      case 146: {
        const uint8_t m = r->inquiry_mode;
        // Both X'80' and X'81' give U and zero gives 2; every other value gives D.
        out.text(m == 0x80 || m == 0x81 ? "U" : m == 0 ? "2" : "D", 1);
        break;
      }
      case 70: out.blanks(8); break;
      case 72: out.full(184); break;
      case 100: out.text(r->inquiry_text, 4); break;
      case 109: out.text(r->region_name, 8); break;
      case 126: out.full(999); break;
      case 145: out.half(3); break;
      case 175: out.text("0300", 4); break;
      case 191: out.full(196); break;
      case 200: out.full(266); break;
      case 202: out.full(378); break;
      case 250: out.full(110); break;
      default: break;
    }
  });
}

void inquire_td_queue(Sysp& s) {
  uint8_t* q = locate(s, kTdQueues, 1);
  if (q == nullptr) return;
  const EntryView Q = view(q, kTdQueueEntryLength);
  // K decides how shared offsets are read, so test it before using them. At 0x1c there is a number
  // when K is 0 and a 4 character name when K is 2; 0x0c and 0x10 serve the trigger options when K
  // is 0 and options 178 and 179 when K is 3.
  const uint8_t K = Q.b(0x2e);
  const bool trigger = K == 0 && Q.w(0x24) != 0;
  // Byte 0x2a is the one option 143 reports, so options 33, 76, 170 and 171 give details only
  // while 143 answers 18. In any other state they give 1, or X'FFFF' for the halfword.
  const bool dataset_open = K == 1 && Q.b(0x2a) == 0;
  answer(s, [&](uint16_t code, Out& out) {
    switch (code) {
      case 19: out.full(trigger ? (Q.b(0x19) == 1 ? 213 : 214) : 1); break;
      case 21:
      case 22: {
        const uint32_t off = code == 21 ? 0x0c : 0x10;
        // The four bytes are tested as one word: all zero means no name is set, and the caller
        // gets blanks instead of converted zeros.
        if (trigger && Q.w(off) != 0) entry_text(out, Q, off, 4); else out.blanks(4);
        break;
      }
      case 33: out.full(dataset_open ? 16 : 1); break;
      case 76: {
        const uint8_t v = Q.b(0x1a);
        out.full(dataset_open ? (v == 0 ? 212 : v == 1 ? 210 : 211) : 1);
        break;
      }
      case 77: out.full(K == 2 ? 1 : Q.b(0x18) == 0 ? 23 : 24); break;
      case 105:
        if (K == 2) entry_text(out, Q, 0x1c, 4); else out.blanks(4);
        break;
      case 108: {
        const uint8_t v = Q.b(0x1b);
        out.full(K == 1 ? (v == 0 ? 226 : v == 2 ? 209 : 227) : 1);
        break;
      }
      // All bits on is -1 in a signed fullword. It marks a queue kind without this number and
      // keeps it apart from a real 0.
      case 138: out.full(K == 0 ? Q.w(0x1c) : 0xFFFFFFFFu); break;
      case 143: {
        const uint8_t v = Q.b(0x2a);
        uint32_t r = 1;
        // For K of 1 the numbers match those of a file except that 4 gives 225. For every other K
        // the start value 1 stays.
        if (K == 1) r = v == 0 ? 18 : v == 2 ? 20 : v == 3 ? 21 : v == 4 ? 225 : 19;
        out.full(r);
        break;
      }
      case 156: {
        const uint8_t v = Q.b(0x2b);
        out.full(K == 1 ? (v == 1 ? 224 : v == 2 ? 241 : 223) : 1);
        break;
      }
      case 170: out.full(dataset_open ? (Q.b(0x2c) == 1 ? 12 : 13) : 1); break;
      case 171: out.half(dataset_open ? Q.h(0x28) : 0xFFFF); break;
      case 173: {
        const uint8_t v = Q.b(0x2d);
        out.full(K == 0 ? (v == 1 ? 215 : v == 2 ? 216 : 30) : 1);
        break;
      }
      case 178:
        if (K == 3) entry_text(out, Q, 0x0c, 4); else out.blanks(4);
        break;
      case 179:
        if (K == 3) entry_text(out, Q, 0x10, 4); else out.blanks(4);
        break;
      case 230: out.full(K == 0 ? Q.w(0x24) : 0xFFFFFFFFu); break;
      case 234: out.full(K == 3 ? 4 : K == 2 ? 122 : K == 1 ? 221 : 222); break;
      default: break;
    }
  });
}

void inquire_ts_queue(Sysp& s) {
  // Only the existence of the queue matters: the entry is not read, and every answer below is a
  // constant.
  if (locate(s, kTsQueues, 1) == nullptr) return;
  answer(s, [&](uint16_t code, Out& out) {
    switch (code) {
      case 119: out.full(247); break;
      case 93: out.full(0xFFFFFFFFu); break;
      case 123:
      case 128:
      // The same -1 as for option 93, but in a halfword; the width has to match what the option's
      // receiver expects.
      case 138: out.half(0xFFFF); break;
      default: break;
    }
  });
}

}  // namespace qrv::sysp
