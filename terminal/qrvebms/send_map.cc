// Send map (placement on the page and building the map's stream from the load module and
// the symbolic map) and send control.
#include <algorithm>
#include <array>
#include <cstring>

#include "global/trace.h"
#include "platform/codeset/codeset.h"
#include "terminal/datastream/datastream.h"
#include "terminal/qrvebms/bms.h"

namespace qrv::bms {
namespace {

// Shared page state behind both commands. place() reads it to find room, build_map() appends to
// the stream and moves its length and cursor, and placed() records the space taken; send_map()
// runs them in that order.
PageState& ps() { return state().page; }

// Lines and columns count from 1. overflow means the map does not fit at its place on the current
// page; send_map() acts on it only while a page is being built.
struct Placement {
  int line = 1, column = 1;
  bool overflow = false;
};

// The header flag is tested first, so a map flagged as both counts as a header.
char map_kind(const uint8_t* h) {
  if (h[mst::kHeaderMap] == 'Y') return 'h';
  if (h[mst::kTrailerMap] == 'Y') return 't';
  return 'd';
}

// Right-justified fitting (code 2, 7, 8) uses the second column pair.
bool right_justified(uint8_t code) { return code == 2 || code == 7 || code == 8; }

// Works out where the map goes without changing the page state, so send_map() can call it again
// after starting a new page; placed() records the result. With recognise set, the kind of the
// previous map can refuse this one before any position is tried. reserve is the number of lines
// kept free at the bottom.
Placement place(const LoadedMap& m, bool recognise, int reserve) {
  const PageState& p = ps();
  const int R = rows(), C = columns();
  const int h = m.header[mst::kHeight], w = m.header[mst::kWidth];
  const uint8_t L = m.header[mst::kMapLine], K = m.header[mst::kMapColumn];
  const uint8_t code = m.header[mst::kJustify];
  Placement r;
  if (recognise) {
    const char kind = map_kind(m.header);
    // After a trailer another trailer is accepted but nothing else, and after a detail map no
    // header. A second detail map is also refused while p.overflow is 'y', that is, from the
    // reported overflow until placed() records a detail map.
    if ((p.previous_kind == 't' && kind != 't') || (p.previous_kind == 'd' && kind == 'h') ||
        (p.previous_kind == 'd' && kind == 'd' && p.overflow == 'y')) {
      r.overflow = true;
      return r;
    }
  }
  // A column outside 1..C, including the NEXT and SAME codes, falls back to the edge: with 80
  // columns and a width of 30, a right-fitted map starts at 80 + 1 - 30 = 51.
  auto given_column = [&](bool right) {
    if (K >= 1 && K <= C) return static_cast<int>(K);
    return right ? C + 1 - w : 1;
  };
  if (code == 3 || code == 5 || code == 7) {
    r.line = (L >= 1 && L <= R) ? L : p.current_line;
    r.overflow = r.line - 1 + h + reserve > R;
    r.column = given_column(code == 7);
  } else if (code == 4 || code == 6 || code == 8 || code == 9) {
    r.line = R - reserve - h + 1;
    r.overflow = r.line < p.current_line;
    r.column = given_column(code == 8);
  } else {
    if (L == mst::kNext) {
      // next_line is the line of the last placed map, not the line below it, so NEXT first tries
      // to sit beside that map; the fit further down moves it below when there is no room.
      r.line = p.next_line;
    } else if (L == mst::kSame || L == 0) {
      r.line = p.current_line;
    } else {
      r.line = L;
      // An explicit line above the last placed map would go back up the page, so it overflows.
      if (L < p.next_line) r.overflow = true;
    }
    if (r.line - 1 + h + reserve > R) r.overflow = true;
    // Column bounds of the line group: [left[0], right[0]) holds the left-fitted maps,
    // [left[1], right[1]) the right-fitted ones.
    const bool right = code == 2;
    // Tries one column and writes it only on success. Inside a group the map must lie in the gap
    // between the left-fitted and the right-fitted maps; outside one the whole line is free.
    auto fit = [&](bool in_group, int* column) {
      const int lo = in_group ? p.right[0] : 1;        // first free column
      const int hi = in_group ? p.left[1] - 1 : C;     // last free column
      int col;
      if (right) {
        // edge is the last column the map covers, so its start is edge + 1 - w: an edge of 80 and
        // a width of 40 give column 41.
        int edge = (K >= 1 && K <= C) ? K : C;
        if (in_group && K == mst::kNext) edge = p.left[1] - 1;
        if (in_group && K == mst::kSame) edge = p.right[1] - 1;
        col = edge + 1 - w;
      } else {
        col = (K >= 1 && K <= C) ? K : 1;
        if (in_group && K == mst::kNext) col = p.right[0];
        if (in_group && K == mst::kSame) col = p.left[0];
      }
      // SAME takes over a column the group already uses, so the gap test would refuse it; the
      // screen bounds still apply.
      const bool same = in_group && K == mst::kSame;
      if (col < 1 || col + w - 1 > C) return false;
      if (!same && (col < lo || col + w - 1 > hi)) return false;
      *column = col;
      return true;
    };
    // A line above current_line lies beside maps already placed. If the map does not fit there, it
    // is tried once more below all of them, where the line is empty. With 80 columns, maps of
    // width 40 and height 2 go to 1/1 and 1/41, and the third to 3/1.
    const bool in_group = r.line < p.current_line;
    if (!fit(in_group, &r.column)) {
      r.line = p.current_line;
      if (r.line - 1 + h + reserve > R) r.overflow = true;
      if (!fit(false, &r.column)) r.overflow = true;
    }
  }
  // Bottom and right fitting can give a column below 1 for a map wider than the screen.
  if (r.column < 1) r.column = 1;
  return r;
}

// Lengths of the orders a map's stream holds (1: a data byte, 0: a count byte follows).
constexpr std::array<uint8_t, 256> kOrderLength = [] {
  std::array<uint8_t, 256> t{};
  t.fill(1);
  t[ds::kOrderSBA] = t[ds::kOrderEUA] = t[ds::kOrderSA] = 3;
  t[ds::kOrderRA] = 4;
  t[ds::kOrderSF] = 2;
  t[ds::kOrderSFE] = t[ds::kOrderMF] = 0;
  return t;
}();

// The length of the order (or data byte) at `i`; 0 when it is cut by the end `n`.
uint32_t span(const uint8_t* in, uint32_t i, uint32_t n) {
  // A count byte gives the number of two-byte pairs: a count of 3 spans 2 + 2 * 3 = 8 bytes. The
  // test before it makes sure that the count byte itself lies inside the stream.
  uint32_t len = kOrderLength[in[i]];
  if (len == 0) {
    if (i + 2 > n) return 0;
    len = 2 + 2u * in[i + 1];
  }
  return i + len > n ? 0 : len;
}

// Copies a map's stream into `out` with its addresses moved by `offset`; stops at an order
// cut by the end and returns the bytes copied.
uint32_t relocate(const uint8_t* in, uint32_t n, uint32_t offset, uint8_t* out) {
  // The copy keeps the length and position of every order, since a moved address takes the same
  // two bytes. Offsets taken from the map's field entries therefore stay valid in the copy.
  const auto size = static_cast<uint32_t>(rows() * columns());
  uint32_t i = 0;
  while (i < n) {
    uint32_t j = i;
    while (j < n && kOrderLength[in[j]] == 1) ++j;
    std::memcpy(out + i, in + i, j - i);
    i = j;
    if (i >= n) break;
    const uint32_t len = span(in, i, n);
    if (len == 0) break;
    std::memcpy(out + i, in + i, len);
    const uint8_t b = in[i];
    if (offset != 0 && (b == ds::kOrderSBA || b == ds::kOrderEUA || b == ds::kOrderRA)) {
      // In these three orders the address is the two bytes after the code. On a screen of 80
      // columns, a map placed two lines down has offset 160, so address 1 becomes 161; the
      // remainder wraps addresses past the screen end.
      uint32_t a = ds::decode_address(in[i + 1], in[i + 2]) + offset;
      if (size != 0) a %= size;
      ds::encode_address(a, out + i + 1);
    }
    i += len;
  }
  return i;
}

// The order of one field, merged from the symbolic group and the map's field entry.
uint32_t field_order(const Command& c, const LoadedMap& m, const FieldView& f,
                     const uint8_t* group, uint8_t* out) {
  const MapView h = m.map();
  // A symbolic group holds two length bytes, the attribute, one byte for each extended kind the
  // map has, then the data. An attribute of 0 or 0x80 means the program gave none, and the map's
  // own is used.
  uint8_t attr = group != nullptr ? group[2] : 0;
  if (attr == 0 || attr == 0x80) {
    attr = f.attribute();
  } else if (c.ebcdic()) {
    attr = ds::code_to_ascii(attr);
  }
  if (!h.extended()) {
    out[0] = ds::kOrderSF;
    out[1] = attr;
    return 2;
  }
  // The first two bytes are left for the order code and the pair count, filled in at the end. Five
  // pairs at most make 12 bytes, which fits the 16-byte arrays of the callers.
  uint32_t n = 2;
  out[n++] = ds::kTypeField;
  out[n++] = attr;
  const uint8_t* ext = group != nullptr ? group + 3 : nullptr;
  int k = 0;
  // k advances only for kinds the map has, because the symbolic group holds no byte for the
  // others: with highlight alone, its value is ext[0]. The sequence of the calls below must
  // therefore match the group's layout.
  auto pair = [&](bool on, uint8_t type, uint8_t fallback) {
    if (!on) return;
    const uint8_t given = ext != nullptr ? ext[k] : 0;
    ++k;
    out[n++] = type;
    out[n++] = given != 0 ? given : fallback;
  };
  pair(h.has_colour(), ds::kTypeColour, f.p[mst::kFieldColour]);
  pair(h.has_highlight(), ds::kTypeHighlight, f.p[mst::kFieldHighlight]);
  pair(h.has_charset(), ds::kTypeCharset, f.p[mst::kFieldCharacterSet]);
  pair(h.has_validation(), 0xC1, f.p[mst::kFieldValidation]);
  out[0] = ds::kOrderSFE;
  out[1] = static_cast<uint8_t>((n - 2) / 2);
  return n;
}

// The field's data from the symbolic map, in ASCII.
bool append_data(const Command& c, const uint8_t* data, uint32_t n) {
  if (!c.ebcdic()) return append(data, n);
  uint8_t tmp[4096];
  while (n > 0) {
    // Converted in pieces because the field may be longer than the buffer. When a later piece
    // fails, earlier ones are already in the page; send_map() takes them out again.
    const uint32_t k = std::min<uint32_t>(n, sizeof tmp);
    ebcdic_to_latin1(data, tmp, k);
    if (!append(tmp, k)) return false;
    data += k;
    n -= k;
  }
  return true;
}

// Appends the map to the page in one of three ways: map only, data only, or both merged. Returns
// false as soon as an append fails, leaving a partly written page that the caller must restore.
bool build_map(Command& c, const LoadedMap& m, const Placement& at, const uint8_t* symbolic) {
  PageState& p = ps();
  const int C = columns();
  uint8_t* s = state().stream;
  s[1] = ds::code_char(wcc_bits(c, m.header));
  const int roff = (m.header[mst::kMapLine] == mst::kNext || m.header[mst::kMapLine] == mst::kSame)
                       ? at.line - 1 : 0;
  const int coff = (m.header[mst::kMapColumn] == mst::kNext ||
                    m.header[mst::kMapColumn] == mst::kSame) ? at.column - 1 : 0;
  const auto offset = static_cast<uint32_t>(roff * C + coff);
  const bool data_only = c.opt(6) & 0x02;
  // Without a symbolic map the command becomes map only, so the merging branch can use group_of()
  // without a null test. For data only, send_map() has already required the symbolic map.
  const bool map_only = (c.opt(6) & 0x01) || (!data_only && symbolic == nullptr);
  const uint32_t kinds = m.map().kinds();
  auto group_of = [&](const FieldView& f) -> const uint8_t* {
    return symbolic != nullptr ? symbolic + f.group() - 1 : nullptr;
  };
  // The address of the field's attribute; its data starts one position later.
  auto field_address = [&](const FieldView& f) {
    return static_cast<uint32_t>((f.line() + roff) * C + f.column() + coff);
  };

  uint8_t* rel = state().work;
  uint32_t n = 0;
  if (!data_only) n = relocate(m.stream(), m.stream_length, offset, rel);

  if (map_only) {
    // Copy, dropping the nulls that follow each start-field order.
    uint32_t i = 0;
    // relocate() copied whole orders only, so span() cannot return 0 here and the loop moves on
    // each time.
    while (i < n) {
      const uint8_t b = rel[i];
      const uint32_t len = span(rel, i, n);
      if (!append(rel + i, len)) return false;
      i += len;
      if (b == ds::kOrderSF || b == ds::kOrderSFE) {
        while (i < n && rel[i] == 0) ++i;
      }
    }
  } else if (data_only) {
    for (uint32_t k = 0; k < m.field_count && k < mst::kMaxFields; ++k) {
      const FieldView f = m.field(k);
      const uint8_t* g = group_of(f);
      const uint8_t* data = g + 3 + kinds;
      bool attrs = false;
      // Any non-zero byte counts, 0x80 included: the field order is then sent, though
      // field_order() fills in the map's own attribute.
      for (uint32_t j = 0; j < 1 + kinds; ++j) attrs = attrs || g[2 + j] != 0;
      // A null first byte means the program supplied no data, whatever follows it.
      const bool has_data = f.length() != 0 && data[0] != 0;
      if (attrs) {
        uint8_t order[16];
        const uint32_t on = field_order(c, m, f, g, order);
        if (!append_address(ds::kOrderSBA, field_address(f)) || !append(order, on)) return false;
        if (has_data && !append_data(c, data, f.length())) return false;
      } else if (has_data) {
        // Without attributes the write starts one position later, so the attribute on the screen
        // stays.
        if (!append_address(ds::kOrderSBA, field_address(f) + 1) ||
            !append_data(c, data, f.length())) {
          return false;
        }
      }
    }
  } else {
    // Map and data: the map's stream with each field's order and data taken from the
    // symbolic map, in the order of the fields' data offsets.
    uint32_t order_of[mst::kMaxFields];
    for (uint32_t k = 0; k < m.field_count; ++k) order_of[k] = k;
    std::stable_sort(order_of, order_of + m.field_count, [&](uint32_t a, uint32_t b) {
      return m.field(a).data() < m.field(b).data();
    });
    uint32_t at_byte = 0;
    for (uint32_t x = 0; x < m.field_count; ++x) {
      const FieldView f = m.field(order_of[x]);
      const uint32_t olen = m.order_length();
      const uint32_t d = f.data() - 1;  // the field's start-field order
      // Leaves out a field that starts inside bytes already handled or past the copied stream;
      // otherwise d - at_byte would wrap below zero.
      if (d < at_byte || d >= n) continue;
      if (!append(rel + at_byte, d - at_byte)) return false;
      const uint8_t* g = group_of(f);
      uint8_t order[16];
      const uint32_t on = field_order(c, m, f, g, order);
      if (!append(order, on)) return false;
      const uint8_t* data = g + 3 + kinds;
      const uint8_t* own = rel + d + olen;
      if (f.length() != 0 && data[0] != 0) {
        if (!append_data(c, data, f.length())) return false;
      } else {
        // No data from the program: the map's initial value is sent, unless it is all nulls.
        bool all_null = true;
        for (uint32_t j = 0; j < f.length(); ++j) all_null = all_null && own[j] == 0;
        if (!all_null && !append(own, f.length())) return false;
      }
      // Steps over the map's own order and initial data, which the merged ones have replaced.
      at_byte = d + olen + f.length();
    }
    if (at_byte < n && !append(rel + at_byte, n - at_byte)) return false;
  }

  // Cursor.
  uint32_t cursor = static_cast<uint32_t>(
      (m.header[mst::kCursorLine] + roff) * C + m.header[mst::kCursorColumn] + coff);
  if (symbolic != nullptr) {
    for (uint32_t k = 0; k < m.field_count; ++k) {
      const FieldView f = m.field(k);
      // A length of 0xFFFF asks for the cursor in that field, and the first such field wins. The
      // position is kept in the page state, so it also holds for later maps of the same build.
      if (load_be16(group_of(f)) == 0xFFFF) {
        p.symbolic_cursor = static_cast<uint16_t>(field_address(f) + 1);
        break;
      }
    }
  }
  // With the cursor option an explicit value comes first, then a position asked for by a symbolic
  // map, then the map header's. Without the option the header's position is used.
  if (c.opt(5) & 0x80) {
    if (c.has(6)) {
      cursor = load_be16(c.arg(6));
    } else if (p.symbolic_cursor != 0xFFFF) {
      cursor = p.symbolic_cursor;
    }
  }
  if (!append_address(ds::kOrderSBA, cursor) || !append_byte(ds::kOrderIC)) return false;
  return true;
}

void record_placement(Command& c, const LoadedMap& m, const Placement& at) {
  ExecVector& v = *c.v;
  store_be16(v.bms_line, static_cast<uint16_t>(at.line));
  store_be16(v.bms_column, static_cast<uint16_t>(at.column));
  store_be16(v.bms_height, m.header[mst::kHeight]);
  store_be16(v.bms_width, m.header[mst::kWidth]);
  store_be16(v.bms_page, ps().page);
  v.map_position = 1;
}

// Records the space of a map that was built. left and right hold half-open column ranges, index 0
// for left-fitted and 1 for right-fitted maps.
void placed(const LoadedMap& m, const Placement& at) {
  PageState& p = ps();
  const int h = m.header[mst::kHeight], w = m.header[mst::kWidth];
  const int pair = right_justified(m.header[mst::kJustify]) ? 1 : 0;
  // A map at or below current_line opens a new line group, so both ranges become empty: on 80
  // columns [1, 1) and [81, 81). A left-fitted map of width 40 at column 1 then makes the first
  // one [1, 41).
  if (at.line >= p.current_line) {
    p.left[0] = p.right[0] = 1;
    p.left[1] = p.right[1] = columns() + 1;
  }
  const bool empty = p.left[pair] == p.right[pair];
  p.left[pair] = empty ? at.column : std::min(p.left[pair], at.column);
  p.right[pair] = empty ? at.column + w : std::max(p.right[pair], at.column + w);
  p.next_line = at.line;
  p.current_line = std::max(p.current_line, at.line + h);
  p.previous_kind = map_kind(m.header);
  // A detail map ends the overflow phase, so the next overflow is reported to the program again.
  if (p.previous_kind == 'd') p.overflow = 'n';
}

}  // namespace

void send_map(Command& c) {
  trace(frame(), 0x20, kKindEvent, "map send");
  if (c.missing(1) || c.missing(2)) return;
  if ((c.opt(6) & 0x02) && c.missing(4)) return;
  if ((c.opt(6) & kDeliverSet) && c.missing(3)) return;
  PageState& p = ps();
  // 0xFFFF means no field asked for the cursor. A position from an earlier message must not carry
  // over, while one from an earlier map of the same build must stay.
  if (!p.build) p.symbolic_cursor = 0xFFFF;
  if (!begin_output(c, 'm')) return;
  if (!lookup_map(c)) return;
  const LoadedMap& m = state().map;
  const uint8_t* symbolic = c.has(4) ? c.arg(4) : nullptr;
  if (c.opt(5) & 0x04) p.erase = true;
  if (c.opt(5) & 0x02) p.erase_unprotected = true;

  const bool handler = overflow_handler(c);
  // Lines are kept for a trailer only when the program handles overflow and so has a chance to
  // send one.
  const int reserve = handler ? m.trailer_reserve : 0;
  Placement at = place(m, p.build, reserve);
  if (at.overflow && p.build) {
    // With no handler, or when the overflow was already reported, the page goes out and the map
    // starts a fresh one. recognise is false there, so the kind of the last map on the old page
    // cannot refuse it.
    if (p.overflow == 'y' || !handler) {
      if (!output_page(c)) return;
      reset_buffer();
      at = place(m, false, reserve);
    } else {
      // First overflow with a handler: the map is not sent. The program gets the condition and
      // must send the map again after its trailer and header.
      p.overflow = 'y';
      c.condition(kRespOverflow, 0);
      c.eib->eibrcode[2] = 1;
      return;
    }
  }
  // Taken before the first append so that a map that does not fit leaves no trace: the length and
  // cursor position are put back, and the bytes it added are cleared.
  const PageState before = p;
  if (!build_map(c, m, at, symbolic)) {
    const uint32_t used = p.length;
    p = before;
    std::memset(state().stream + before.length, 0, used - before.length);
    c.condition(kRespLengerr, kRcodeLengerr);
    return;
  }
  placed(m, at);
  record_placement(c, m, at);
  if (!p.build && !output_page(c)) return;
  return_pages(c);
}

void send_control(Command& c) {
  trace(frame(), 0x24, kKindEvent, "bms ctls");
  if ((c.opt(6) & kDeliverSet) && c.missing(3)) return;
  if (!begin_output(c, ' ')) return;
  PageState& p = ps();
  uint8_t* s = state().stream;
  // Only the low three bits are taken, so a control command does not change the other bits a map
  // has set.
  const uint8_t bits = wcc_bits(c, nullptr) & 0x07;
  const uint16_t cursor = c.has(6) ? load_be16(c.arg(6)) : 0;
  if (c.opt(5) & 0x04) p.erase = true;
  if (p.build) {
    // The stored byte is in character form, so it is decoded before the new bits are added. A
    // control command can switch bits on but not off.
    s[1] = ds::code_char(static_cast<uint8_t>(ds::code_value(s[1]) | bits));
    if (c.opt(5) & 0x02) p.erase_unprotected = true;
    // Without a cursor argument nothing is appended, which leaves the cursor of the last map in
    // force.
    if (c.has(6)) {
      if (!append_address(ds::kOrderSBA, cursor) || !append_byte(ds::kOrderIC)) {
        c.condition(kRespLengerr, kRcodeLengerr);
      }
    }
    return;
  }
  s[1] = ds::code_char(bits);
  p.erase_unprotected = c.opt(5) & 0x02;
  // Outside a build the cursor is placed even without an argument, then at address 0.
  append_address(ds::kOrderSBA, cursor);
  append_byte(ds::kOrderIC);
  if (!output_page(c)) return;
  return_pages(c);
}

}  // namespace qrv::bms
