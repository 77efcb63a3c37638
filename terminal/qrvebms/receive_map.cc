// Receive map: an inbound stream, from the terminal or from the application's area, into
// the symbolic map of a map of the load module.
#include <algorithm>
#include <cstring>

#include "global/trace.h"
#include "platform/codeset/codeset.h"
#include "task/records/task_services.h"
#include "terminal/datastream/datastream.h"
#include "terminal/datastream/translate.h"
#include "terminal/qrvebms/bms.h"

namespace qrv::bms {
namespace {

// Fills a symbolic map from a 3270 inbound stream. Both sources end up in the shared stream buffer
// in one layout: attention byte, two cursor bytes, data from offset 3. The parser then goes from
// one set buffer address order to the next, finds the field each address belongs to and stores its
// data run. The map is held by reference to shared state, so lookup_map has to succeed before
// anything is read from it.
constexpr uint32_t kFieldWork = 4096;

// The field whose attribute stands at (line, column), or -1.
int find_field(const LoadedMap& m, uint32_t key) {
  uint32_t lo = 0, hi = m.field_count;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    const uint32_t k = m.field(mid).key();
    if (k == key) return static_cast<int>(mid);
    if (k < key) lo = mid + 1; else hi = mid;
  }
  return -1;
}

void store_field(const Command& c, const LoadedMap& m, const FieldView& f, bool extended,
                 const uint8_t* s, uint32_t length, uint32_t* pos, uint8_t* area) {
  uint32_t i = *pos;
  if (!extended && i < length && s[i] == ds::kOrderSF) {
    // A start field order takes two bytes, itself and the attribute; the minimum keeps a cut-off
    // order inside the stream.
    i = std::min(length, i + 2);
  } else if (extended && i < length && s[i] == ds::kOrderSFE) {
    // The byte after the order counts attribute pairs: with 2 pairs, 2 + 2 * 2 = 6 bytes are
    // skipped.
    i = i + 1 < length ? std::min(length, i + 2 + 2u * s[i + 1]) : length;
  }
  // The data run: up to the next buffer address, at most 4096 bytes of it taken.
  const uint32_t from = i;
  while (i < length && s[i] != ds::kOrderSBA) ++i;
  *pos = i;
  const uint32_t count = std::min(i - from, kFieldWork);
  // An empty run also counts as all null, so a field sent without data gets length 0 and flag
  // X'80'.
  bool all_null = true;
  for (uint32_t j = 0; j < count && all_null; ++j) all_null = s[from + j] == 0;
  const uint32_t n = f.length();
  uint8_t* group = area + f.group() - 1;
  uint8_t* data = group + 3 + m.map().kinds();
  if (all_null) {
    store_be16(group, 0);
    group[2] = 0x80;
    return;
  }
  const uint32_t kept = std::min(count, n);
  store_be16(group, static_cast<uint16_t>(kept));
  // Code 1 is left with zeros, 2 right with blanks, 3 left with blanks, anything else right with
  // zeros. Data that fills or exceeds the field is cut on the right whatever the code.
  const uint8_t code = f.justify();
  const uint8_t pad = (code == 2 || code == 3) ? ' ' : '0';
  if (code == 1 || code == 3 || count >= n) {
    std::memcpy(data, s + from, kept);
    std::memset(data + kept, pad, n - kept);
  } else {
    std::memset(data, pad, n - kept);
    std::memcpy(data + (n - kept), s + from, kept);
  }
  // Done after padding, so that the pad characters are translated too.
  if (c.ebcdic()) latin1_to_ebcdic(data, data, n);
}

void parse(const Command& c, const LoadedMap& m, bool extended, const uint8_t* s,
           uint32_t length, uint8_t* area) {
  // Fields absent from the stream keep these nulls: length 0, flag 0 and no padding.
  std::memset(area, 0, m.map().symbolic_length());
  const uint32_t width = static_cast<uint32_t>(columns());
  const uint32_t size = static_cast<uint32_t>(rows()) * width;
  uint32_t pos = 3;
  while (pos < length) {
    while (pos < length && s[pos] != ds::kOrderSBA) ++pos;
    if (pos + 3 > length) break;
    uint32_t a = ds::decode_address(s[pos + 1], s[pos + 2]);
    a = a == 0 ? size - 1 : a - 1;
    pos += 3;
    const int k = find_field(m, (a / width) * 256 + a % width);
    if (k < 0) continue;
    store_field(c, m, m.field(static_cast<uint32_t>(k)), extended, s, length, &pos, area);
  }
}

// The receiving area: argument 3, or with option byte 4 X'01' task storage of the symbolic
// map's length returned through it. Null after "MUSR".
uint8_t* receiving_area(Command& c) {
  if (!(c.opt(4) & 0x01)) return c.arg(3);
  const uint32_t n = state().map.map().symbolic_length();
  void* p = c.v->services != nullptr ? c.v->services->storage_get(n == 0 ? 1 : n, kClassReceive)
                                     : nullptr;
  // Returned before the test, so the application's pointer is null, not stale, when the task is
  // abended.
  return_pointer(c.arg(3), p);
  if (p == nullptr) c.system_abend("MUSR");
  return static_cast<uint8_t*>(p);
}

}  // namespace

void receive_map(Command& c) {
  const Frame f = frame();
  trace(f, 0x80, kKindEvent, "map recv");
  if (c.missing(1) || c.missing(2) || c.missing(3)) return;
  const bool from_area = c.has(4);
  if (from_area && c.missing(5)) return;
  uint8_t* s = state().stream;
  const LoadedMap& m = state().map;
  const bool set = c.opt(4) & 0x01;

  if (from_area) {
    // The length is a signed halfword, so X'8000' and above come out negative and give LENGERR.
    const int32_t n = static_cast<int16_t>(load_be16(c.arg(5)));
    if (n < 0 || n > static_cast<int32_t>(kMaxSendData)) {
      c.condition(kRespLengerr, kRcodeLengerr);
      return;
    }
    if (!lookup_map(c)) return;
    s[0] = s[1] = s[2] = 0;
    std::memcpy(s + 3, c.arg(4), static_cast<size_t>(n));
    const auto length = static_cast<uint32_t>(n) + 3;
    // Tested before receiving_area, so a MAPFAIL obtains no task storage.
    if (length == 3 || s[3] != ds::kOrderSBA) {
      c.condition(kRespMapfail, 4);
      if (set) return_pointer(c.arg(3), nullptr);
      return;
    }
    uint8_t* area = receiving_area(c);
    if (area == nullptr) return;
    if (c.ebcdic()) ds::orders_to_ascii(s + 3, length - 3);
    parse(c, m, m.header[mst::kAttributeMode] == 'B', s, length, area);
    return;
  }

  // Only the terminal path is refused during a page build; input from an area has already
  // returned.
  if (state().page.build) {
    refuse(c);
    return;
  }
  if (!lookup_map(c)) return;
  if (f.tb == nullptr) {
    c.condition(kRespInvreq, kRcodeInvreq);
    return;
  }
  std::memset(s, 0, kStreamSize);
  uint32_t length = 0;
  bool lost = false;
  if (!send_and_receive(f, ds::kCmdReadModified, &length, &lost)) {
    if (lost) {
      c.system_abend("ATNI");  // the terminal went away while the task waited for it
    } else {
      c.condition(kRespNostg, kRcodeNostg);
    }
    return;
  }
  // A shorter answer is treated as one without data; its missing bytes are zero from the clearing
  // above.
  if (length < 3) length = 3;
  if (!(c.opt(6) & 0x02) && c.v->input_translation == 1) input_translation(s + 3, length - 3);
  c.eib->eibaid = s[0];
  // Compares the untranslated byte, so it must use the stream and not EIBAID, which may become
  // EBCDIC next.
  if (s[0] != ds::kAidNone) c.v->attention_wanted = 1;
  if (c.ebcdic()) c.eib->eibaid = latin1_to_ebcdic(c.eib->eibaid);
  std::memcpy(c.eib->eibcposn, s + 1, 2);

  // The EIB already holds the attention byte and cursor here, so the task can see which key was
  // pressed despite MAPFAIL.
  if (length == 3 || s[3] != ds::kOrderSBA) {
    c.condition(kRespMapfail, 4);
    if (set) {
      return_pointer(c.arg(3), nullptr);
      if (c.has(5)) store_be16(c.arg(5), 0);
      return;
    }
    if (c.has(5)) {
      // Argument 5 is the area's capacity on entry and the count moved on return; a negative
      // capacity moves nothing.
      const int32_t limit = static_cast<int16_t>(load_be16(c.arg(5)));
      const uint32_t moved =
          std::min<uint32_t>(length - 3, limit < 0 ? 0u : static_cast<uint32_t>(limit));
      std::memcpy(c.arg(3), s + 3, moved);
      store_be16(c.arg(5), static_cast<uint16_t>(moved));
    }
    return;
  }
  uint8_t* area = receiving_area(c);
  if (area == nullptr) return;
  // From the terminal every mode but blank is parsed as extended, whereas an area needs mode B.
  parse(c, m, m.header[mst::kAttributeMode] != ' ', s, length, area);
}

}  // namespace qrv::bms
