/*
 * Turns the linked list of mapset, map and field records into a MapsetLayout, and writes finished
 * output to disk. lay_out checks the list's shape, gathers field records under the map record
 * before them, and hands each map to lay_out_map, which resolves attributes, computes addresses,
 * sorts the fields and sizes the symbolic map. A failed check ends the work with false and a text
 * in *reason, leaving *out partly filled. The layouts keep pointers into the records, so the list
 * must outlive them. output_directory and write_file share no state with the layout.
 */
#include "tools/bmslist/layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace qrv::bmslist {

namespace {

constexpr size_t kMaxEntries = 500;
constexpr uint32_t kMaxSymbolic = 65535;
constexpr uint32_t kAddressLimit = 4096;  // a 12-bit buffer address

// `width` may be at most 63: trimmed adds a NUL after the text in the 64-byte buffer.
std::string text(const uint8_t* p, size_t width) {
  char buf[64];
  trimmed(p, width, buf);
  return buf;
}

// Refuses ".." anywhere, so "A..B" fails too. The loop takes unsigned char so that bytes from 0x80
// up don't turn negative and count as control characters.
bool unsafe_name(const std::string& name) {
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos)
    return true;
  for (unsigned char c : name) {
    if (c < 0x20) return true;
  }
  return false;
}

bool any_yes(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == 'Y') return true;
  }
  return false;
}

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

std::string hex(uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "X'%02X'", b);
  return buf;
}

// How a field is named in a refusal.
std::string field_label(const MapLayout& m, const uint8_t* f) {
  // An unnamed field can only be told apart by its number in the record.
  std::string name = text(f + field::kName, 7);
  if (!name.empty()) return "field " + name + " of map " + m.name;
  return "field " + std::to_string(be16(f + hdr::kFieldNumber)) + " of map " + m.name;
}

// A numbered or missing LINE or COLUMN is baked into the addresses; NEXT and SAME, and a
// page position (JUSTIFY LAST, RIGHT) for a numbered or missing one, stay relative.
void place(uint8_t kind, uint8_t number, bool page_position, uint8_t* byte, int* offset) {
  *offset = 0;
  // A relative kind wins over the page position and leaves the offset 0, so the map is checked and
  // addressed as if it began at the first line or column.
  if (kind == 'N') {
    *byte = 0xFE;
  } else if (kind == 'S') {
    *byte = 0xFF;
  } else if (page_position) {
    *byte = 0xFE;
  } else {
    // "#" with 5 gives byte 5 and offset 4; a blank kind or number 0 gives byte 1 and offset 0.
    uint8_t n = kind == '#' && number > 0 ? number : 1;
    *byte = n;
    *offset = n - 1;
  }
}

// Expects a fresh `m` with only its name set: the refusals quote the name, and kind_count, entries
// and fields are added to, not reset.
bool lay_out_map(const uint8_t* set, int width, const uint8_t* r,
                 const std::vector<const uint8_t*>& field_records, MapLayout* m,
                 std::string* reason) {
  const int tallest = width == 132 ? 27 : 60;
  m->record = r;
  // Zero means no size was given: 24 lines, and below it the full screen width.
  m->rows = r[map::kRows] != 0 ? r[map::kRows] : 24;
  m->columns = r[map::kColumns] != 0 ? r[map::kColumns] : width;
  if (m->columns > width) {
    *reason = "map " + m->name + " is " + std::to_string(m->columns) +
              " columns wide, more than the screen's " + std::to_string(width);
    return false;
  }
  if (m->rows > tallest) {
    *reason = "map " + m->name + " has " + std::to_string(m->rows) + " lines, more than the " +
              std::to_string(tallest) + " of the tallest screen " + std::to_string(width) +
              " columns wide";
    return false;
  }
  const uint8_t justify = r[map::kJustify];
  m->justify = justify;
  int line_offset = 0, column_offset = 0;
  place(r[map::kLineKind], r[map::kLineNumber], justify == 4 || justify == 6 || justify == 8,
        &m->line_byte, &line_offset);
  place(r[map::kColumnKind], r[map::kColumnNumber], justify == 2 || justify == 7 || justify == 8,
        &m->column_byte, &column_offset);
  if (line_offset + m->rows > tallest || column_offset + m->columns > width) {
    *reason = "map " + m->name + " placed at line " + std::to_string(line_offset + 1) +
              ", column " + std::to_string(column_offset + 1) + " runs past the screen";
    return false;
  }
  const uint8_t ext = r[map::kExtatt] != ' ' ? r[map::kExtatt] : set[mapset::kExtatt];
  m->extended = ext == 'Y' || ext == 'M';
  if (m->extended) {
    // MAPATTS and DSATTS are taken as a pair from one record: a single Y in either of the map's
    // own lists sets aside both of the mapset's.
    const bool own = any_yes(r + map::kMapatts, 7) || any_yes(r + map::kDsatts, 7);
    const uint8_t* mapatts = own ? r + map::kMapatts : set + mapset::kMapatts;
    const uint8_t* dsatts = own ? r + map::kDsatts : set + mapset::kDsatts;
    // The first four flags stand in the order of Kind; a kind counts when either list asks for it.
    for (int k = 0; k < 4; ++k) {
      m->kinds[k] = mapatts[k] == 'Y' || dsatts[k] == 'Y';
      m->kind_count += m->kinds[k] ? 1 : 0;
    }
  }
  m->tioapfx = r[map::kTioapfx] == 'Y' || set[mapset::kTioapfx] == 'Y';
  m->header = r[map::kHeader] == 'Y';
  m->trailer = r[map::kTrailer] == 'Y';
  // Five N's mean the map has no CTRL of its own, so the mapset's applies as a whole.
  const uint8_t* ctrl = std::memcmp(r + map::kCtrl, "NNNNN", 5) != 0 ? r + map::kCtrl
                                                                      : set + mapset::kCtrl;
  m->free_keyboard = ctrl[2] == 'Y';
  m->reset_modified = ctrl[4] == 'Y';

  const uint32_t last = static_cast<uint32_t>((line_offset + m->rows - 1) * width +
                                              column_offset + m->columns - 1);
  for (const uint8_t* f : field_records) {
    FieldLayout base;
    base.record = f;
    base.name = text(f + field::kName, 7);
    // Positions count from 1, so a zero in either means none was given.
    const uint16_t line = le16(f + hdr::kLine), column = le16(f + hdr::kColumn);
    if (line == 0 || column == 0) {
      *reason = field_label(*m, f) + " has no POS";
      return false;
    }
    uint32_t length = f[field::kLength];
    const uint8_t* initial = f + field::kInitial;
    if (length == 0) {
      if (base.named()) continue;  // no usable length: left out
      // An unnamed field without a length takes it from its initial value, up to the last byte
      // that is neither blank nor NUL: "AB" followed by blanks gives 2. A value of blanks alone
      // leaves 0.
      if (!all_zero(initial, field::kInitialLength)) {
        for (uint32_t i = 0; i < field::kInitialLength; ++i) {
          if (initial[i] != ' ' && initial[i] != 0) length = i + 1;
        }
      }
    }
    base.length = static_cast<uint16_t>(length);
    base.data = initial;
    // NUL passes; only 0x01 to 0x1F are refused. The length is at most 255, so the scan stays
    // inside the initial value.
    for (uint32_t i = 0; i < length; ++i) {
      if (initial[i] >= 0x01 && initial[i] <= 0x1F) {
        *reason = "the initial value of " + field_label(*m, f) + " holds " + hex(initial[i]) +
                  ", which the stream would read as an order";
        return false;
      }
    }
    if (line > m->rows || column > m->columns) {
      *reason = "the attribute position of " + field_label(*m, f) + " lies outside the map";
      return false;
    }
    // The bits add up: protected, bright and FSET give 0x20 + 0x08 + 0x01 = 0x29. DET counts only
    // when the field is neither bright nor dark, as those use the same two bits.
    const uint8_t prot = f[field::kProtection];
    uint8_t a = prot == 'S' ? 0x30 : prot == 'P' ? 0x20 : 0;
    if (f[field::kNum] == 'Y') a |= 0x10;
    const uint8_t intensity = f[field::kIntensity];
    if (intensity == 'B') a |= 0x08;
    else if (intensity == 'D') a |= 0x0C;
    else if (f[field::kDet] == 'Y') a |= 0x04;
    if (f[field::kFset] == 'Y') a |= 0x01;
    base.attribute = a;

    // Each attribute is looked up in the field, then the map, then the mapset. The mark for "not
    // given" differs: "0" for colour, blank for highlight, zeros for PS and seven N's for VALIDN.
    const uint8_t colour = f[field::kColor] != '0' ? f[field::kColor]
                           : r[map::kColor] != '0' ? r[map::kColor]
                                                   : set[mapset::kColor];
    // "2" to "8" become 0xF1 to 0xF7; other values become 0.
    base.values[kColour] = colour >= '2' && colour <= '8' ? static_cast<uint8_t>(colour - '2' + 0xF1) : 0;
    const uint8_t hl = f[field::kHilight] != ' ' ? f[field::kHilight]
                       : r[map::kHilight] != ' ' ? r[map::kHilight]
                                                 : set[mapset::kHilight];
    base.values[kHighlight] = hl == 'O' ? 0xF0 : hl == 'B' ? 0xF1 : hl == 'R' ? 0xF2 : hl == 'U' ? 0xF4 : 0;
    const uint8_t* ps = !all_zero(f + field::kPs, 2) ? f + field::kPs
                        : !all_zero(r + map::kPs, 2) ? r + map::kPs
                                                     : set + mapset::kPs;
    base.values[kCharacterSet] = (ps[0] == '8' && ps[1] == ' ') || ps[0] == 0xF8 ? '8' : 0;
    const uint8_t* validn = std::memcmp(f + field::kValidn, "NNNNNNN", 7) != 0 ? f + field::kValidn
                            : std::memcmp(r + map::kValidn, "NNNNNNN", 7) != 0 ? r + map::kValidn
                                                                             : set + mapset::kValidn;
    base.values[kValidation] = static_cast<uint8_t>((validn[0] == 'Y' ? 0x04 : 0) | (validn[1] == 'Y' ? 0x02 : 0));

    // The digit and NUM together settle two questions, right or left and zero or blank fill. With
    // no digit, a numeric field is right and zero, and others are neither. "4" without NUM sets
    // only zero, with NUM both.
    const uint8_t digit = f[field::kJustify];
    const bool num = f[field::kNum] == 'Y';
    const bool none = digit < '1' || digit > '8';
    const bool right = digit == '2' || digit == '7' || digit == '8' ||
                       (num && (digit == '3' || digit == '4' || none));
    const bool zero = digit == '4' || digit == '6' || digit == '8' ||
                      (num && (digit == '1' || digit == '2' || none));
    // Left with zeros is 1, right with blanks 2, left with blanks 3, right with zeros 4.
    base.justify = !right ? (zero ? 1 : 3) : (zero ? 4 : 2);
    base.ic = f[field::kIc] == 'Y';

    const int occurs = f[field::kOccurs] >= 2 ? f[field::kOccurs] : 1;
    const uint32_t first = static_cast<uint32_t>((line_offset + line - 1) * width + column_offset + column - 1);
    for (int i = 0; i < occurs; ++i) {
      FieldLayout one = base;
      one.occurrence = i;
      one.occurs = occurs;
      // Each occurrence takes one attribute position plus its data: with length 5, one at 166 is
      // followed by one at 172.
      one.address = first + static_cast<uint32_t>(i) * (length + 1);
      if (one.address > last) {
        *reason = "the attribute position of " + field_label(*m, f) + " lies outside the map";
        return false;
      }
      // address + length is the last data position. The second test matters on 80-column maps,
      // where 60 lines would reach 4799, beyond a 12-bit address.
      if (one.address + length > last || one.address + length >= kAddressLimit) {
        *reason = "the data of " + field_label(*m, f) + " run past the map's last position";
        return false;
      }
      m->fields.push_back(one);
    }
  }
  // The overlap check, the cursor choice and the group offsets below all rely on ascending
  // addresses. Being stable, the sort keeps list order for equal addresses.
  std::stable_sort(m->fields.begin(), m->fields.end(),
                   [](const FieldLayout& a, const FieldLayout& b) { return a.address < b.address; });
  for (size_t i = 1; i < m->fields.size(); ++i) {
    const FieldLayout& a = m->fields[i - 1];
    const FieldLayout& b = m->fields[i];
    // A field at 100 with length 5 fills 100 to 105, so the next may start at 106. In sorted
    // order, comparing neighbours is enough to rule out any overlap.
    if (b.address <= a.address + a.length) {
      *reason = field_label(*m, a.record) + " and " + field_label(*m, b.record) + " overlap";
      return false;
    }
  }
  // The symbolic map starts with 12 bytes of prefix when TIOAPFX is on, and the groups follow.
  uint32_t offset = m->tioapfx ? 12 : 0;
  bool cursor = false;
  for (FieldLayout& f : m->fields) {
    if (f.ic && !cursor) {
      cursor = true;
      m->cursor_line = static_cast<uint8_t>((f.address + 1) / static_cast<uint32_t>(width));
      m->cursor_column = static_cast<uint8_t>((f.address + 1) % static_cast<uint32_t>(width));
    }
    if (!f.named()) continue;
    ++m->entries;
    f.group_offset = offset;
    // A group is 3 bytes, one per attribute kind, then the data: length 5 with two kinds takes 10.
    // Each occurrence has its own group and counts as an entry.
    offset += 3 + static_cast<uint32_t>(m->kind_count) + f.length;
  }
  if (m->entries > kMaxEntries) {
    *reason = "map " + m->name + " has " + std::to_string(m->entries) + " fields, more than 500";
    return false;
  }
  if (offset > kMaxSymbolic) {
    *reason = "the symbolic map of " + m->name + " is " + std::to_string(offset) +
              " bytes, more than 65535";
    return false;
  }
  m->symbolic_length = offset;
  return true;
}

}  // namespace

bool lay_out(const MapNode* head, MapsetLayout* out, std::string* reason) {
  *out = MapsetLayout{};
  // The length is compared before the record is read, so a node of another size is refused unread.
  if (head == nullptr || head->length != kMapsetLength || head->record()[hdr::kKind] != kKindMapset) {
    *reason = "the list does not start with a mapset record";
    return false;
  }
  const uint8_t* set = head->record();
  out->name = text(set + hdr::kMapset, 7);
  if (out->name.empty()) {
    *reason = "the mapset has no label";
    return false;
  }
  if (unsafe_name(out->name)) {
    *reason = "the mapset name \"" + out->name + "\" cannot name a file";
    return false;
  }
  out->width = set[mapset::kModel] == '5' ? 132 : 80;

  struct Pending {
    const uint8_t* map;
    std::vector<const uint8_t*> fields;
  };
  std::vector<Pending> maps;
  // A field belongs to the latest map record; the map name in the field record isn't compared. A
  // field ahead of the first map, a second mapset record or a wrong length ends the run, and the
  // emptiness test also guards maps.back().
  for (const MapNode* n = head->next; n != nullptr; n = n->next) {
    const uint8_t kind = n->record()[hdr::kKind];
    if (kind == kKindMap && n->length == kMapLength) {
      maps.push_back({n->record(), {}});
    } else if (kind == kKindField && n->length == kFieldLength && !maps.empty()) {
      maps.back().fields.push_back(n->record());
    } else {
      *reason = "the list holds a record out of order";
      return false;
    }
  }
  if (maps.empty()) {
    *reason = "the mapset has no maps";
    return false;
  }
  if (maps.size() > 255) {
    *reason = "the mapset has " + std::to_string(maps.size()) + " maps, more than 255";
    return false;
  }
  std::set<std::string> names;
  for (const Pending& p : maps) {
    MapLayout m;
    m.name = text(p.map + hdr::kMap, 7);
    if (m.name.empty()) {
      *reason = "map " + std::to_string(be16(p.map + hdr::kMapNumber)) + " has no label";
      return false;
    }
    if (unsafe_name(m.name)) {
      *reason = "the map name \"" + m.name + "\" is not a usable name";
      return false;
    }
    // insert reports false in `second` when the name is already in the set.
    if (!names.insert(m.name).second) {
      *reason = "two maps are named " + m.name;
      return false;
    }
    if (!lay_out_map(set, out->width, p.map, p.fields, &m, reason)) return false;
    out->maps.push_back(std::move(m));
  }
  return true;
}

std::string output_directory(const char* variable) {
  const char* v = std::getenv(variable);
  if (v == nullptr) return ".";
  std::string s(v);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  // Trailing blanks are already gone, so npos here means the value was empty or all blanks.
  size_t start = s.find_first_not_of(' ');
  if (start == std::string::npos) return ".";
  return s.substr(start);
}

bool write_file(const std::string& dir, const std::string& name, const std::string& bytes,
                std::string* reason) {
  std::string path = dir + "/" + name;
  // The temporary file sits in the target directory because rename can't cross file systems.
  std::string temp = path + ".XXXXXX";
  // mkstemp overwrites the X's in place, so it needs a writable, NUL-terminated buffer; the real
  // name is read back from it below.
  std::vector<char> tmpl(temp.begin(), temp.end());
  tmpl.push_back('\0');
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    *reason = "cannot write in " + dir + ": " + std::strerror(errno);
    return false;
  }
  temp = tmpl.data();
  size_t done = 0;
  bool ok = true;
  // write may take only part of the bytes, so the loop goes on from `done`; an interrupted call is
  // repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Saved now because later calls, unlink among them, can change errno before the reason is built.
  int err = errno;
  // mkstemp creates the file for its owner alone; this lets others read it. A failure here doesn't
  // fail the write.
  if (ok) (void)::fchmod(fd, 0644);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  // close runs even after a failure, to release the descriptor, but its error doesn't replace an
  // earlier one.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    *reason = "cannot write " + path + ": " + std::strerror(err);
  }
  return ok;
}

}  // namespace qrv::bmslist
