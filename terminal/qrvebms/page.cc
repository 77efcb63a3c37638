// The page message of BMS output: beginning and continuing it, the write control
// character, the output of a page to the terminal, into task storage (SET) or to the page
// queue, send page and purge message.
#include <cstring>

#include "global/trace.h"
#include "platform/codeset/codeset.h"
#include "task/records/task_services.h"
#include "terminal/datastream/datastream.h"
#include "terminal/datastream/translate.h"
#include "terminal/qrvebms/bms.h"

namespace qrv::bms {
namespace {

// Builds one page at a time in the stream buffer of state() and hands it to the terminal, the
// application's page tables or the page queue. begin_output starts a message or checks that a
// command may continue it, append adds orders and data, and output_page completes the first bytes
// and delivers. Bytes 0 to 2 of the stream are kept for the command, the write control character
// and the erase order, so a length of 3 means an empty page. A command that does not fit the
// message goes to refuse, which purges it; finish_message delivers what is left and closes it.
constexpr uint8_t kPageAscii = 0x4D;
constexpr uint8_t kPageEbcdic = 0xD4;
constexpr uint32_t kPageBase = 1024;

PageState& ps() { return state().page; }

void* get_storage(const Command& c, uint32_t n, uint8_t cls) {
  return c.v->services != nullptr ? c.v->services->storage_get(n, cls) : nullptr;
}

// Stored page: 8 zeros, D, 2 zeros, the stream, X'FE', erase-unprotected, command, WCC.
uint8_t* store_page(Command& c) {
  const uint8_t* s = state().stream;
  // D leaves out the three leading bytes, whose meaning moves to the trailer; the 16 extra bytes
  // are the 12-byte prefix and the 4-byte trailer. A length of 103 gives D = 100 and 116 bytes,
  // with the stream at 12 to 111 and X'FE' at 112.
  const uint32_t d = ps().length - 3;
  auto* p = static_cast<uint8_t*>(get_storage(c, d + 16, kClassTables));
  if (p == nullptr) {
    trace(frame(), 0x2E, kKindError, "bms nstg");
    c.condition(kRespNostg, kRcodeNostg);
    return nullptr;
  }
  std::memset(p, 0, 12);
  store_be16(p + 8, static_cast<uint16_t>(d));
  std::memcpy(p + 12, s + 3, d);
  // The conversion works on the copy, so the shared stream keeps its own code.
  if (c.ebcdic()) ds::orders_to_ebcdic(p + 12, d);
  p[12 + d] = 0xFE;
  p[13 + d] = ps().erase_unprotected ? 0xEE : 0xED;
  p[14 + d] = ps().erase ? 0xF5 : 0xF1;
  p[15 + d] = c.ebcdic() ? ds::code_to_ebcdic(s[1]) : s[1];
  return p;
}

bool store_in_tables(Command& c) {
  PageState& p = ps();
  // set_next runs 1, 5, 9 and so on, which gives pages 1, 2, 3.
  const uint32_t k = (p.set_next + 3) / 4;  // the page's number in this message
  if (p.page_table == nullptr || p.set_table == nullptr) {
    c.condition(kRespNostg, kRcodeNostg);
    return false;
  }
  if (k > kMaxPages) {
    refuse(c);
    return false;
  }
  // The page is stored before the tables change, so a failure leaves them as they were.
  uint8_t* page = store_page(c);
  if (page == nullptr) return false;
  uint8_t* e = p.page_table + (k - 1) * 4;
  e[0] = c.ebcdic() ? kPageEbcdic : kPageAscii;
  // The entry holds a number, not an address: 1025 for the first page, 1029 for the second. The
  // X'FF' entry written after it ends the table, so the table needs room for kMaxPages + 1
  // entries.
  store_be24(e + 1, kPageBase + p.set_next);
  std::memcpy(e + 4, "\xFF\0\0\0", 4);
  p.set_table[k - 1] = page;
  p.set_next += 4;
  c.condition(kRespRetpage, 2);
  return true;
}

bool store_in_queue(Command& c) {
  uint8_t* page = store_page(c);
  if (page == nullptr) return false;
  ExecVector& v = *c.v;
  v.start_data = page;
  v.start_data_length = static_cast<uint16_t>(ps().length - 3 + 16);
  ps().paged = true;
  auto write = reinterpret_cast<NoArgEntry>(v.slots[static_cast<int>(Slot::Pgqwr)]);
  // An empty slot counts as a failed write. The page is freed on both outcomes, so the queue
  // program must be done with it when it returns.
  const int32_t rc = write != nullptr ? write() : -1;
  if (v.services != nullptr) v.services->storage_free(page);
  v.start_data = nullptr;
  if (rc != 0 || vosk_be32(c.eib->eibresp) != 0) {
    c.condition(kRespIoerr, 0);
    return false;
  }
  return true;
}

}  // namespace

int rows() {
  const uint8_t r = state().bms_rows;
  return r != 0 ? r : 24;
}
int columns() {
  const uint8_t n = state().bms_columns;
  return n != 0 ? n : 80;
}

void reset_buffer() {
  PageState& p = ps();
  // Nothing past the length in use is read: clearing that part clears the buffer.
  std::memset(state().stream, 0, p.length < kStreamSize ? p.length : kStreamSize);
  p.erase = p.erase_unprotected = false;
  p.length = 3;
  p.current_line = p.next_line = 1;
  p.left[0] = p.right[0] = 1;
  p.left[1] = p.right[1] = columns() + 1;
  p.previous_kind = 'n';
  p.text_line = 0;
}

// An X'FF' in the first entry is enough to make the table empty, since return_pages tests just
// that byte. Pages already handed out are not freed here.
void restart_tables() {
  PageState& p = ps();
  if (p.page_table != nullptr) std::memcpy(p.page_table, "\xFF\0\0\0", 4);
  p.set_next = 1;
  p.restart_due = false;
}

bool append(const void* data, uint32_t n) {
  PageState& p = ps();
  // Comparing with the room left avoids overflow in the sum. On false nothing has been written, so
  // an address order goes in whole or not at all.
  if (n > kStreamSize - p.length) return false;
  std::memcpy(state().stream + p.length, data, n);
  p.length += n;
  return true;
}

bool append_address(uint8_t order, uint32_t address) {
  uint8_t b[3] = {order};
  ds::encode_address(address, b + 1);
  return append(b, 3);
}

// Gives the raw six bits. The two format bits come from the command when it names a width, else
// from the screen: 80 columns give X'30', 64 give X'20', 40 give X'10' and other widths 0. With a
// null map header just the command's options count.
uint8_t wcc_bits(const Command& c, const uint8_t* map_header) {
  uint8_t w = 0;
  if (c.opt(7) & 0x02) w |= 0x20;
  if (c.opt(7) & 0x01) w |= 0x10;
  if ((c.opt(7) & 0x03) == 0) {
    const int n = columns();
    w |= n == 80 ? 0x30 : n == 64 ? 0x20 : n == 40 ? 0x10 : 0;
  }
  if (c.opt(7) & 0x08) w |= 0x08;
  if (c.opt(5) & 0x08) w |= 0x04;
  if ((c.opt(5) & 0x40) || (map_header != nullptr && map_header[mst::kFreeKeyboard] == 'Y')) {
    w |= 0x02;
  }
  if ((c.opt(5) & 0x01) || (map_header != nullptr && map_header[mst::kResetModified] == 'Y')) {
    w |= 0x01;
  }
  return w;
}

bool overflow_handler(const Command& c) {
  const ProgramLevel* level = c.v->top;
  if (level == nullptr) return false;
  // The table is indexed one above the response number, and both 0 and 1 there count as no
  // handler.
  const uint16_t slot = level->condition_slot(kRespOverflow + 1);
  return slot != 0 && slot != 1;
}

bool begin_output(Command& c, char mode) {
  PageState& p = ps();
  const bool accumulate = c.opt(6) & 0x80;
  char id[2] = {'*', '*'};
  if (c.has(7)) c.from_app(c.arg(7), id, 2);
  const uint8_t delivery = c.opt(6) & (kDeliverQueue | kDeliverSet);
  if (!p.build) {
    p.build = accumulate;
    p.mode = mode == ' ' ? 'm' : mode;
    std::memcpy(p.request_id, id, 2);
    p.delivery = delivery;
    p.overflow = 'n';
    p.page = 1;
    p.paged = false;
    // Pages of a finished message stay in the tables for the application until the next SET
    // message begins; only then are the tables restarted.
    if ((delivery & kDeliverSet) && p.restart_due) restart_tables();
    reset_buffer();
    return true;
  }
  // A blank mode goes with whatever mode the message has, but the request name (** when not given)
  // and the delivery must be the same, and the command must accumulate. One difference loses the
  // whole message.
  if ((mode != ' ' && mode != p.mode) || !accumulate || std::memcmp(id, p.request_id, 2) != 0 ||
      delivery != p.delivery) {
    refuse(c);
    return false;
  }
  return true;
}

void refuse(Command& c) {
  trace(frame(), 0x2F, kKindError, "bms rfse");
  if (ps().build) purge(c);
  c.condition(kRespInvreq, 1);
}

void purge(Command& c) {
  PageState& p = ps();
  if (p.delivery & kDeliverSet) p.restart_due = true;
  if (p.delivery & kDeliverQueue) {
    // The queue program may set its own response. Putting the three fields back keeps a condition
    // raised before the purge, such as the MAPFAIL of lookup_map.
    vosk_eib saved = *c.eib;
    auto drop = reinterpret_cast<NoArgEntry>(c.v->slots[static_cast<int>(Slot::Pgqdl)]);
    if (drop != nullptr) drop();
    std::memcpy(c.eib->eibresp, saved.eibresp, 4);
    std::memcpy(c.eib->eibresp2, saved.eibresp2, 4);
    std::memcpy(c.eib->eibrcode, saved.eibrcode, 6);
  }
  p.build = false;
  p.page = 1;
  p.paged = false;
}

bool output_page(Command& c) {
  PageState& p = ps();
  uint8_t* s = state().stream;
  s[0] = p.erase ? ds::kCmdEraseWrite : ds::kCmdWrite;
  s[2] = p.erase_unprotected ? ds::kEraseFirst : 0;
  bool ok = true;
  if (p.delivery & kDeliverSet) {
    ok = store_in_tables(c);
  } else if (p.delivery & kDeliverQueue) {
    ok = store_in_queue(c);
  } else {
    const Frame f = frame();
    if (f.tb == nullptr) {
      c.condition(kRespInvreq, kRcodeInvreq);
      ok = false;
    } else if (!accumulate(f, s, p.length)) {
      c.condition(kRespNostg, kRcodeNostg);
      ok = false;
    }
  }
  // The page number advances even when delivery failed. The stream is not cleared here, so
  // reset_buffer must run before another page is built.
  ++p.page;
  return ok;
}

void return_pages(Command& c) {
  if (!c.has(3)) return;
  PageState& p = ps();
  if (p.page_table != nullptr && p.page_table[0] != 0xFF) {
    // Raised here as well because the last page may have been empty, with earlier pages in the
    // table and nothing stored by this command.
    c.condition(kRespRetpage, 2);
    return_pointer(c.arg(3), p.page_table);
  } else {
    return_pointer(c.arg(3), nullptr);
  }
}

bool lookup_map(Command& c) {
  uint8_t name[8] = {}, set[8] = {};  // 7 characters; the trace entry takes 8 bytes
  c.from_app(c.arg(1), name, 7);
  c.from_app(c.arg(2), set, 7);
  const Frame f = frame();
  trace(f, 0x30, kKindData, set);
  trace(f, 0x31, kKindData, name);
  if (state().mapsets.lookup(trim_name(set, 7), trim_name(name, 7), &state().map)) return true;
  c.condition(kRespMapfail, 4);
  if (ps().build) purge(c);
  return false;
}

void finish_message(Command& c) {
  PageState& p = ps();
  // A page with nothing past the three reserved bytes is not delivered.
  if (p.build && p.length > 3) output_page(c);
  p.build = false;
  p.page = 1;
  p.restart_due = true;
}

void send_page(Command& c) {
  trace(frame(), 0x28, kKindEvent, "bms page");
  PageState& p = ps();
  const uint8_t delivery = c.opt(6) & (kDeliverQueue | kDeliverSet);
  // SET must be on both the message and this command or on neither. Without SET, a queue message
  // may be ended by a command that does not name the queue.
  if (!p.build ||
      (((p.delivery & kDeliverSet) || (delivery & kDeliverSet)) && delivery != p.delivery)) {
    refuse(c);
    return;
  }
  const uint8_t was = p.delivery;
  const bool paged = p.paged || (was & kDeliverQueue);
  // The trailer must be in the stream before finish_message delivers the last page.
  text_trailer(c);
  finish_message(c);
  if (was & kDeliverSet) {
    return_pages(c);
    return;
  }
  const Frame f = frame();
  if (f.tb == nullptr) return;
  uint8_t* im = f.tb->image;
  if ((c.opt(4) & 0x80) || paged) {
    if (c.has(1)) {
      im[0x65] = '2';
      c.from_app(c.arg(1), im + 0x69, 4);
    } else {
      im[0x65] = '1';
    }
  } else if (c.opt(4) & 0x40) {
    im[0x66] = '1';
  }
  if (c.opt(4) & 0x20) im[0x67] = '1';
  // X'08' is tested last and so wins when both options are given.
  if (c.opt(4) & 0x10) im[0x68] = '2';
  if (c.opt(4) & 0x08) im[0x68] = '1';
  if (im[0x65] == '1' || im[0x65] == '2' || im[0x66] == '1') {
    im[0x64] = '1';
    uint8_t ab[8] = {};
    std::memcpy(ab, c.eib->eibresp, 4);
    ab[4] = p.build ? 1 : 0;
    ab[5] = f.tb->input_available;
    ab[6] = f.tb->output_accumulated;
    trace(f, 0x29, kKindExit, ab);
    auto kcpap = slot<Slot::Kcpap>(*c.v);
    // Control goes on through this slot, and finished marks the command as complete. The response
    // is traced first, as it stood before the call.
    c.rc = kcpap != nullptr ? kcpap(c.args) : 0;
    c.finished = true;
  }
}

void purge_message(Command& c) {
  trace(frame(), 0x2A, kKindEvent, "bms purg");
  if (!ps().build) {
    c.condition(kRespInvreq, 1);
    return;
  }
  purge(c);
}

}  // namespace qrv::bms
