// The terminal-control commands: send, receive, erase all unprotected, print, disconnect.
#include <cstring>

#include "global/trace.h"
#include "platform/codeset/codeset.h"
#include "task/records/task_services.h"
#include "terminal/datastream/datastream.h"
#include "terminal/datastream/translate.h"
#include "terminal/qrvebms/bms.h"

namespace qrv::bms {
namespace {

// A length argument: 32-bit or 16-bit, signed, big-endian.
int64_t length_arg(const uint8_t* field, bool fullword) {
  // The signed cast keeps the sign: a halfword FFFF becomes -1, which send refuses with LENGERR
  // and receive treats as zero.
  if (fullword) return static_cast<int32_t>(load_be32(field));
  return static_cast<int16_t>(load_be16(field));
}
void store_length(uint8_t* field, bool fullword, uint32_t n) {
  if (fullword) {
    store_be32(field, n);
  } else {
    store_be16(field, static_cast<uint16_t>(n));
  }
}

}  // namespace

// Latin-1 upper case (the input translation of terminals defined for it).
void input_translation(uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    // F7 is the division sign and has no upper case, so it is left alone. FF is outside the range
    // because subtracting 20 hex would give DF, a different letter.
    if ((b >= 'a' && b <= 'z') || (b >= 0xE0 && b <= 0xFE && b != 0xF7)) p[i] = b - 0x20;
  }
}

void send(Command& c) {
  const Frame f = frame();
  trace(f, 0x10, kKindEvent, "trm send");
  if (c.missing(1) || c.missing(2)) return;
  const int64_t length = length_arg(c.arg(2), c.opt(4) & 0x02);
  // Zero is accepted and produces a request of the three header bytes alone; the upper limit is
  // 10000 - 3 = 9997.
  if (length < 0 || length > kMaxSendData) {
    c.condition(kRespLengerr, kRcodeLengerr);
    return;
  }
  uint8_t* s = state().stream;
  const auto n = static_cast<uint32_t>(length);
  std::memcpy(s + 3, c.arg(1), n);
  // Translation runs on the copy in the stream buffer, so the application's own data stays
  // unchanged.
  if (c.ebcdic()) ds::orders_to_ascii(s + 3, n);
  uint8_t wcc = 0;
  if (c.has(6)) {
    wcc = *c.arg(6);
    if (c.ebcdic()) wcc = ds::code_to_ascii(wcc);
  }
  s[0] = (c.opt(5) & 0x04) ? '5' : '1';
  s[1] = wcc;
  // Byte 2 is the read command. A receive that follows fills it in the accumulated request, so
  // output and read travel in one hand-over.
  s[2] = 0;
  if (!accumulate(f, s, n + 3)) c.condition(kRespNostg, kRcodeNostg);
}

void receive(Command& c) {
  const Frame f = frame();
  trace(f, 0x11, kKindEvent, "trm recv");
  const bool set = c.opt(4) & 0x01;
  if (c.missing(3)) return;
  if (!c.has(4) && !c.has(5) && !set) {
    c.missing(4);
    return;
  }
  uint8_t* s = state().stream;
  std::memset(s, 0, kStreamSize);
  const uint8_t command = (c.opt(6) & 0x01) ? '2' : '6';
  uint32_t answer = 0;
  bool lost = false;
  if (!send_and_receive(f, command, &answer, &lost)) {
    if (lost) {
      c.system_abend("ATNI");
    } else {
      c.condition(kRespNostg, kRcodeNostg);
    }
    return;
  }
  ExecVector& v = *c.v;
  c.eib->eibaid = s[0];
  // Tested before the EBCDIC translation below, since '-' is compared as a Latin-1 code.
  if (s[0] != '-') v.attention_wanted = 1;
  if (c.ebcdic()) c.eib->eibaid = latin1_to_ebcdic(c.eib->eibaid);
  std::memcpy(c.eib->eibcposn, s + 1, 2);
  // Negative when the answer is shorter than its three header bytes; the clamp below then makes
  // the move zero.
  const int64_t data = static_cast<int64_t>(answer) - 3;

  const bool length32 = c.opt(4) & 0x04;
  int64_t move = data;
  // A maximum in argument 5 takes precedence over the length in argument 4. With 20 bytes received
  // and a maximum of 12, 12 are moved and 12 is stored as the length.
  if (c.has(5)) {
    move = length_arg(c.arg(5), c.opt(4) & 0x08);
  } else if (!set) {
    move = length_arg(c.arg(4), length32);
  }
  if (move > data) move = data;
  if (move < 0) move = 0;

  uint8_t* into = c.arg(3);
  if (set) {
    // At least one byte is requested, so empty input still returns a usable pointer.
    const auto size = static_cast<uint32_t>(move > 0 ? move : 1);
    void* p = v.services != nullptr ? v.services->storage_get(size, kClassReceive) : nullptr;
    return_pointer(c.arg(3), p);
    if (p == nullptr) {
      c.system_abend("MUSR");
      return;
    }
    into = static_cast<uint8_t*>(p);
  }
  if (move > 0) {
    const auto n = static_cast<uint32_t>(move);
    uint8_t* d = s + 3;
    // Upper-casing must come first, as it tests Latin-1 codes that no longer hold after the EBCDIC
    // step.
    if (v.input_translation == 1 && !(c.opt(6) & 0x02)) input_translation(d, static_cast<uint32_t>(data));
    if (c.ebcdic()) ds::orders_to_ebcdic(d, static_cast<size_t>(data));
    std::memcpy(into, d, n);
  }
  if (c.has(4)) store_length(c.arg(4), length32, static_cast<uint32_t>(move));
}

void erase_all_unprotected(Command& c) {
  const Frame f = frame();
  trace(f, 0x12, kKindEvent, "bms eaup");
  const uint8_t request[3] = {'?', 0, 0};
  if (!accumulate(f, request, 3)) c.condition(kRespNostg, kRcodeNostg);
}

void print(Command& c) {
  const Frame f = frame();
  trace(f, 0x13, kKindEvent, "bms prnt");
  const uint8_t request[3] = {'1', ds::code_char(0x08), 0};
  if (!accumulate(f, request, 3)) c.condition(kRespNostg, kRcodeNostg);
}

// Only sets a flag for the task; nothing is handed to the terminal here.
void disconnect(Command& c) { c.v->pc.disconnect = 1; }

}  // namespace qrv::bms
