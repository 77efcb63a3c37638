// Dump transaction, dump system and the user trace entry.
#include <cstdio>

#include "task/qrveexin/exin.h"

namespace qrv {
namespace {

// Turns dump and trace commands into requests for the region's dump and trace routines. The two
// dump commands fill the shared request anchor, starting with a reset of the previous request,
// then call the dump routine and return its number to the program. The trace command leaves the
// request fields alone and passes its data on in entries of eight bytes. Arguments are checked
// before either routine is called, so a refused command produces no dump and no trace entry.
constexpr uint32_t kMaxSegments = 128;
constexpr int32_t kMaxTraceData = 4000;
constexpr int kMaxTraceNumber = 199;
constexpr uint8_t kKindUser = 0x20;

void clear_request(GlobalRequestAnchor* a) {
  a->dump_reason = 0;
  a->dump_kind = 0;
  std::memset(a->dump_options, 0, sizeof a->dump_options);
  std::memset(a->reserved_8d, 0, sizeof a->reserved_8d);
  a->dump_force = 0;
}

void set_code(Command& c) {
  GlobalRequestAnchor* a = c.anchor;
  // All eight bytes are blanked although at most four are filled, so a short or absent code leaves
  // nothing of an earlier one.
  std::memset(a->dump_code, ' ', 8);
  if (const uint8_t* code = c.arg(1)) c.from_app(code, a->dump_code, 4);
}

void default_caller(Command& c) {
  std::memcpy(c.anchor->dump_caller, c.eib->eibtrmid, 4);
  std::memcpy(c.anchor->dump_caller + 4, c.eib->eibtrnid, 4);
  // Both EIB fields are in the program's code, so the joined eight bytes are converted in place
  // after the copy.
  c.from_app(c.anchor->dump_caller, c.anchor->dump_caller, 8);
}

// Calls KJ_DUMP and gives the dump number back in `field` (9 digits) when given.
void take_dump(Command& c, uint8_t* field) {
  if (c.anchor->kj_dump != nullptr) c.rc = c.anchor->kj_dump();
  if (field == nullptr) return;
  char digits[16];
  // The remainder keeps the number within nine digits, as the field has room for no more: 42 gives
  // 000000042 and 1000000042 gives the same.
  std::snprintf(digits, sizeof digits, "%09u", c.anchor->dump_written % 1000000000u);
  c.to_app(digits, field, 9);
}

}  // namespace

void dump_transaction(Command& c) {
  GlobalRequestAnchor* a = c.anchor;
  clear_request(a);
  void* area = nullptr;
  int32_t length = 0;
  if (c.has(2)) {
    if (c.missing(3)) return;
    length = signed_length(c.arg(3), c.opt(4) == 1);
    if (length < 0) {
      c.condition(kRespLengerr, kRcodeLengerr);
      return;
    }
    area = c.arg(2);
  } else if (c.has(3)) {
    // A length without an area, like segment arguments without a count further down, ends in an
    // abend rather than a condition.
    c.system_abend("EXIF");
    return;
  }
  int32_t count = 0;
  if (c.has(4)) {
    if (c.missing(5) || c.missing(6)) return;
    count = static_cast<int32_t>(load_be32(c.arg(4)));
    if (count < 0) {
      c.condition(kRespInvreq, kRcodeInvreq);
      return;
    }
  } else if (c.has(5) || c.has(6)) {
    c.system_abend("EXIF");
    return;
  }
  // clear_request() does not reset the area and segment fields, so they are set here on each call,
  // to null and zero when not given.
  a->dump_area = area;
  a->dump_area_length = static_cast<uint32_t>(length);
  if (area != nullptr) a->dump_kind += 1;
  a->dump_segments = nullptr;
  a->dump_segment_lengths = nullptr;
  a->dump_segment_count = 0;
  if (c.has(4)) {
    a->dump_segments = reinterpret_cast<void* const*>(c.arg(5));
    a->dump_segment_lengths = c.arg(6);
    // A count above 128 is cut to 128 without a condition; only a negative one is refused.
    a->dump_segment_count = static_cast<uint32_t>(count) > kMaxSegments ? kMaxSegments
                                                                        : static_cast<uint32_t>(count);
    a->dump_kind += 2;
  }
  uint8_t o5 = c.opt(5);
  const uint8_t o6 = c.opt(6);
  // A request that names no area, no segments and no option gets option 0x20, which sets f[2]
  // alone.
  if (!c.has(2) && !c.has(4) && c.opt(4) == 0 && o5 == 0 && o6 == 0 && c.opt(7) == 0) o5 = 0x20;
  uint8_t* f = a->dump_options;  // +0x82 ..
  const bool all = o5 & 0x80;
  const bool rest = all || (o5 & 0x02);
  f[0] = all || (o5 & 0x40);
  f[1] = all || (o5 & 0x04);
  f[2] = all || (o5 & 0x20);
  f[3] = all || (o5 & 0x08);
  f[4] = all || (o5 & 0x10);
  // The bits of o6 run downwards from 0x20 into f[5] to f[10]: 0x08 is reached at i = 2 and sets
  // f[7]. Either 0x80 or 0x02 in o5 sets all six.
  for (int i = 0; i < 6; ++i) f[5 + i] = rest || (o6 & (0x20 >> i));
  set_code(c);
  default_caller(c);
  take_dump(c, c.arg(7));
}

void dump_system(Command& c) {
  GlobalRequestAnchor* a = c.anchor;
  clear_request(a);
  if (c.has(4)) {
    if (c.missing(5)) return;
    const int32_t length = static_cast<int32_t>(load_be32(c.arg(5)));
    // The caller field holds eight bytes, so the limit protects the conversion below. Zero is
    // accepted and leaves the field blank.
    if (length < 0 || length > 8) {
      c.condition(kRespInvreq, kRcodeInvreq, 7);
      return;
    }
    set_code(c);
    std::memset(a->dump_caller, ' ', 8);
    c.from_app(c.arg(4), a->dump_caller, static_cast<std::size_t>(length));
  } else {
    set_code(c);
    default_caller(c);
  }
  a->dump_kind = 8;
  take_dump(c, c.arg(6));
}

void user_trace(Command& c) {
  const int32_t number = c.has(1) ? static_cast<int16_t>(load_be16(c.arg(1))) : 0;
  if (number < 0 || number > kMaxTraceNumber) {
    c.condition(kRespInvreq, kRcodeInvreq, 1);
    return;
  }
  int32_t length = 0;
  if (c.has(3)) {
    if (c.missing(2)) return;
    length = static_cast<int16_t>(load_be16(c.arg(3)));
    if (length < 0 || length > kMaxTraceData) {
      c.condition(kRespLengerr, kRcodeLengerr);
      return;
    }
  } else if (c.has(2)) {
    // Data given without a length is taken as exactly eight bytes, which fills one entry.
    length = 8;
  }
  // Tracing must be switched on for the region or by this command's own option; with neither, the
  // command is refused.
  if (c.sw(&RegionArea::command_trace) != 1 && c.opt(4) != 1) {
    c.condition(kRespInvreq, kRcodeInvreq, 3);
    return;
  }
  if (c.anchor->kj_trace == nullptr) return;
  const uint8_t* data = c.arg(2);
  int32_t at = 0;
  // The body runs at least once, so a request without data still gives one entry, with zeros in a
  // and b. A length of 20 gives three entries of 8, 8 and 4 bytes, the last padded with four
  // blanks.
  do {
    TraceEntry e{};
    e.record = 2;
    e.type = static_cast<uint8_t>(number >> 8);
    e.point = static_cast<uint8_t>(number);
    e.kind = kKindUser;
    uint8_t ab[8];
    if (length == 0) {
      std::memset(ab, 0, 8);
    } else {
      const int32_t n = length - at < 8 ? length - at : 8;
      std::memset(ab, ' ', 8);
      std::memcpy(ab, data + at, static_cast<std::size_t>(n));
    }
    std::memcpy(e.a, ab, 4);
    std::memcpy(e.b, ab + 4, 4);
    c.rc = c.anchor->kj_trace(&e);
    at += 8;
  } while (at < length);
}

}  // namespace qrv
