// The system-programming module's shared machinery: the working flags of a command, the
// families of installed resources with their browse records, the look-up and browse, the
// option list and the exclusive use of an installed entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "global/records/tmp_records.h"
#include "global/records/tmp_request.h"
#include "platform/bytes/bytes.h"
#include "task/records/command_frame.h"

namespace qrv::sysp {

// Conditions and their response-code bytes in this module.
inline constexpr uint32_t kRespTermiderr = 11;
inline constexpr uint32_t kRespFilenotfound = 12;
inline constexpr uint32_t kRespIoerr = 17;
inline constexpr uint32_t kRespIllogic = 21;
inline constexpr uint32_t kRespEnd = 83;
inline constexpr uint8_t kRcInvreq = 0x10;
inline constexpr uint8_t kRcIoerr = 0x11;
inline constexpr uint8_t kRcIllogic = 0x15;
inline constexpr uint8_t kRcEnd = 0x53;
inline constexpr uint32_t kUnknownOption = 255;

// Entry filters on the terminal table.
enum class Filter : uint8_t { kNone = 0, kConnection = 1, kTerminal = 2 };

// Browse states.
inline constexpr uint8_t kNoBrowse = 0;
inline constexpr uint8_t kStartedAtName = 1;
inline constexpr uint8_t kPositioned = 2;
inline constexpr uint8_t kBrowseEnded = 9;

// One family of installed resources and its browse control record (module storage, lives
// for the process).
struct Family {
  uint8_t function;          // KJ_TMP function
  uint8_t key_class;
  uint8_t name_length;       // 4 or 8
  uint32_t not_found;        // EIBRESP when a name is not installed
  uint8_t not_found_rcode;
  Filter filter;
  // Browse control record.
  uint32_t owner = 0;        // anchor +0x20 (first 2 bytes), then 2 zero bytes
  uint32_t task = 0;         // the task number of the owner's last command
  bool owned = false;
  uint8_t state = kNoBrowse;
  char current[8] = {};
};

enum FamilyId { kFiles, kPrograms, kTransactions, kTsQueues, kTdQueues, kTerminals, kNetnames,
                kConnections, kFamilyCount };

Family& family(FamilyId id);

// A read-only view of an installed entry of `length` bytes: fields at or past the end read
// as 0 (numbers) or blanks (texts).
struct EntryView {
  const uint8_t* p = nullptr;
  uint32_t length = 0;
  uint8_t b(uint32_t off) const { return off < length ? p[off] : 0; }
  uint16_t h(uint32_t off) const { return off + 2 <= length ? load_be16(p + off) : 0; }
  uint32_t w(uint32_t off) const { return off + 4 <= length ? load_be32(p + off) : 0; }
  bool inside(uint32_t off, uint32_t n) const { return off + n <= length; }
};

// One command of the module: the frame's command and the working flags of argument zero.
struct Sysp {
  explicit Sysp(Command& cmd);
  Command& c;
  bool dump;            // option byte 4 X'80'
  bool browse;          // option byte 6 X'80'
  bool end_browse;      // X'08'
  bool at_name;         // X'04'
  bool next;            // X'02'
  bool start;           // X'01'; "immediate" for the shutdown command

  // Condition helpers: EIBRESP, second word and response-code byte 0.
  void fail(uint32_t resp, uint32_t resp2, uint8_t rcode) const { c.condition(resp, rcode, resp2); }
  void invreq(uint32_t resp2) const { fail(kRespInvreq, resp2, kRcInvreq); }
  // A 6-character response code ("NO-PRI", "NOTYET", "NOSHUT").
  void rcode_text(const char* text6) const { std::memcpy(c.eib->eibrcode, text6, 6); }
  bool ok() const { return vosk_be32(c.eib->eibresp) == 0 && c.v->abend_status == kAbendNone; }

  // The name of argument `n` for a family (`len` characters, in ASCII, padded to 8 with
  // blanks); X'FF' bytes when the argument is absent.
  void name_argument(int n, uint8_t len, char out[8]) const;
  // Blanks in the program's code set.
  uint8_t blank() const { return c.ebcdic() ? 0x40 : 0x20; }
};

// Looks the name up (or steps a browse) in family `f`. Returns the entry to work on, or null
// when the command is done (a condition set, or a browse step that returns no entry). With a
// browse "next", the name found is returned in argument `name_arg`.
uint8_t* locate(Sysp& s, FamilyId f, int name_arg, void** extension = nullptr);
// A plain find in family `f` of an 8-byte padded name; null when not found or filtered.
uint8_t* find(Command& c, FamilyId f, const char name[8], void** extension = nullptr);
// Whether a terminal-table entry passes `filter`.
bool passes(const uint8_t* entry, Filter filter);
// The bytes a terminal-table entry holds (80, 116 or 149).
uint32_t terminal_entry_length(const uint8_t* entry);

// --- Option list ------------------------------------------------------------------------

inline constexpr std::size_t kOptionEntrySize = 16;
inline constexpr uint16_t kOptionEnd = 0xFFFF;
inline constexpr uint16_t kOptionInline = 0x8001;

struct Option {
  uint8_t* entry;
  uint16_t code;       // less X'8000' for the inline form
  bool inline_form;
  // The receiver or value: the 8 bytes at +8 inline, else the pointer stored there.
  uint8_t* target() const;
};

// Calls `fn(Option&)` for each entry before the X'FFFF' one; stops when it answers false.
template <typename Fn>
void walk(uint8_t* list, Fn fn) {
  if (list == nullptr) return;
  for (uint8_t* e = list;; e += kOptionEntrySize) {
    const uint16_t raw = load_be16(e);
    if (raw == kOptionEnd) return;
    Option o{e, raw >= kOptionInline ? static_cast<uint16_t>(raw - 0x8000) : raw,
             raw >= kOptionInline};
    if (!fn(o)) return;
  }
}

// Stores option values for an inquiry.
class Out {
 public:
  Out(Sysp& s, const Option& o) : s_(s), o_(o) {}
  void bytes(const void* data, std::size_t n);
  void full(uint32_t v) { uint8_t b[4]; store_be32(b, v); bytes(b, 4); }
  void half(uint16_t v) { uint8_t b[2]; store_be16(b, v); bytes(b, 2); }
  void byte(uint8_t v) { bytes(&v, 1); }
  // Characters, converted for an EBCDIC program.
  void text(const void* ascii, std::size_t n);
  void blanks(std::size_t n);
  void pointer(const void* p) { bytes(&p, sizeof p); }
  bool done = false;   // set by every store
 private:
  Sysp& s_;
  const Option& o_;
};

// Reads option values for a change.
inline uint32_t value32(const Option& o) {
  const uint8_t* t = o.target();
  return t != nullptr ? load_be32(t) : 0;
}
// `n` characters of the value (n at most 8), converted to ASCII for an EBCDIC program.
void value_text(const Sysp& s, const Option& o, char* out, std::size_t n);

// --- Exclusive use ----------------------------------------------------------------------

// Exclusive use of an installed entry (or of the region shared area), by its address.
bool take(Command& c, const void* entry);
void give_back(Command& c, const void* entry);

// --- Handlers ---------------------------------------------------------------------------

void inquire_file(Sysp& s);
void inquire_program(Sysp& s);
void inquire_transaction(Sysp& s);
void inquire_terminal(Sysp& s, bool by_netname);
void inquire_system(Sysp& s);
void inquire_connection(Sysp& s);
void inquire_td_queue(Sysp& s);
void inquire_ts_queue(Sysp& s);

void change_file(Sysp& s);
void change_program(Sysp& s);
void change_transaction(Sysp& s);
void change_terminal(Sysp& s);
void change_netname(Sysp& s);
void change_system(Sysp& s);
void change_connection(Sysp& s);
void change_td_queue(Sysp& s);

void shutdown(Sysp& s);

// The region state, written through one routine.
void set_region_state(RegionArea* area, uint8_t state);

}  // namespace qrv::sysp
