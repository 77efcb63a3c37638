// A small writer of BMS load modules for tests: a few lines per map give the file bytes,
// which tests write to disk as they are or damaged.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes/bytes.h"
#include "terminal/datastream/datastream.h"
#include "terminal/records/mst.h"

namespace qrv::bms::testing {

// Field attribute characters (code-table characters of the 6-bit value).
inline uint8_t attr(uint8_t bits) { return ds::code_char(bits); }
inline const uint8_t kUnprotected = attr(0x00);
inline const uint8_t kProtected = attr(0x20);
inline const uint8_t kNumeric = attr(0x10);

// Line and column count from 0 within the map and give the place of the field's attribute; the
// data follows it. The extended values always go into the field table, but into the stream only
// for a kind the map switches on.
struct FieldSpec {
  uint8_t line, column;
  uint16_t length;
  uint8_t attribute = kUnprotected;
  std::string initial = {};   // padded with X'00' to the length
  uint8_t justify = 0;
  uint8_t colour = 0, highlight = 0, charset = 0, validation = 0;
};

// A constant appears only in the stream: it gets no field table entry and no group in the symbolic
// map.
struct ConstantSpec {
  uint8_t line, column;
  std::string text;
  uint8_t attribute = kProtected;
};

struct MapSpec {
  std::string name;
  uint8_t height = 24, width = 80;
  uint8_t cursor_line = 0, cursor_column = 0;
  uint8_t line = 1, column = 1;
  uint8_t justify = 1;
  char header = 'N', trailer = 'N';
  char mode = ' ';              // ' ' basic, 'X' or 'B' extended
  // For the symbolic layout and the stream orders, any value but 'N' counts as on, and only when
  // the mode is extended.
  char colour = 'N', highlight = 'N', charset = 'N', validation = 'N';
  char freekb = 'N', frset = 'N';
  std::vector<FieldSpec> fields;
  std::vector<ConstantSpec> constants;

  bool extended() const { return mode != ' '; }
  uint32_t kinds() const {
    if (!extended()) return 0;
    return (colour != 'N') + (highlight != 'N') + (charset != 'N') + (validation != 'N');
  }
  // 1-based offset of field i's group, and the symbolic map's length.
  uint32_t group(size_t i) const {
    uint32_t at = 1;
    // A group is a two-byte length, a flag byte, one byte for each extended kind switched on, and
    // the data. In a basic map with fields of 5 and 8 bytes, group(0) is 1, group(1) is 1 + 3 + 5
    // = 9 and group(2), just past the end, is 20.
    for (size_t k = 0; k < i; ++k) at += 3 + kinds() + fields[k].length;
    return at;
  }
  // Relies on group() accepting the index just past the last field; in that example 20 - 1 gives
  // 19 bytes.
  uint32_t symbolic_length() const { return group(fields.size()) - 1; }
};

// The start-field order of a field or constant.
inline void put_order(const MapSpec& m, uint8_t attribute, const FieldSpec* f,
                      std::vector<uint8_t>* s) {
  if (!m.extended()) {
    s->push_back(ds::kOrderSF);
    s->push_back(attribute);
    return;
  }
  std::vector<uint8_t> pairs = {ds::kTypeField, attribute};
  // A constant has no extended values of its own, but still gets a pair with value 0 for each kind
  // switched on.
  auto pair = [&](char on, uint8_t type, uint8_t v) {
    if (on == 'N') return;
    pairs.push_back(type);
    pairs.push_back(f != nullptr ? v : 0);
  };
  pair(m.colour, ds::kTypeColour, f != nullptr ? f->colour : 0);
  pair(m.highlight, ds::kTypeHighlight, f != nullptr ? f->highlight : 0);
  pair(m.charset, ds::kTypeCharset, f != nullptr ? f->charset : 0);
  pair(m.validation, 0xC1, f != nullptr ? f->validation : 0);
  s->push_back(ds::kOrderSFE);
  // The count is of pairs, not bytes, and includes the one for the field attribute: with colour
  // and highlight on there are 6 bytes, so 3.
  s->push_back(static_cast<uint8_t>(pairs.size() / 2));
  s->insert(s->end(), pairs.begin(), pairs.end());
}

// One map: header, field table and stream block.
inline std::vector<uint8_t> write_map(const MapSpec& m) {
  std::vector<uint8_t> stream, fields;
  // Fields and constants in screen order.
  struct Item {
    uint32_t key;
    int field;     // index, or -1 for a constant
    size_t constant;
  };
  std::vector<Item> items;
  for (size_t i = 0; i < m.fields.size(); ++i) {
    items.push_back({m.fields[i].line * 256u + m.fields[i].column, static_cast<int>(i), 0});
  }
  for (size_t i = 0; i < m.constants.size(); ++i) {
    items.push_back({m.constants[i].line * 256u + m.constants[i].column, -1, i});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
  std::vector<uint16_t> data_offsets(m.fields.size());
  for (const Item& it : items) {
    uint8_t a[2];
    const uint32_t line = it.key / 256, column = it.key % 256;
    ds::encode_address(line * m.width + column, a);
    stream.push_back(ds::kOrderSBA);
    stream.push_back(a[0]);
    stream.push_back(a[1]);
    if (it.field >= 0) {
      const FieldSpec& f = m.fields[static_cast<size_t>(it.field)];
      // Taken before the order is written, so it is the 1-based position of the start-field order,
      // not of the field's characters: for the first item, after 3 bytes of address order, it is
      // 4.
      data_offsets[static_cast<size_t>(it.field)] = static_cast<uint16_t>(stream.size() + 1);
      put_order(m, f.attribute, &f, &stream);
      std::string d = f.initial;
      d.resize(f.length, '\0');
      stream.insert(stream.end(), d.begin(), d.end());
    } else {
      const ConstantSpec& c = m.constants[it.constant];
      put_order(m, c.attribute, nullptr, &stream);
      stream.insert(stream.end(), c.text.begin(), c.text.end());
    }
  }
  for (size_t i = 0; i < m.fields.size(); ++i) {
    const FieldSpec& f = m.fields[i];
    uint8_t e[mst::kFieldEntrySize] = {};
    e[mst::kFieldLine] = f.line;
    e[mst::kFieldColumn] = f.column;
    store_be16(e + mst::kFieldLength, f.length);
    // Groups keep the order in which the caller listed the fields, even though the table is sorted
    // by position below; this offset ties the two together.
    store_be16(e + mst::kFieldGroupOffset, static_cast<uint16_t>(m.group(i)));
    store_be16(e + mst::kFieldDataOffset, data_offsets[i]);
    e[mst::kFieldJustify] = f.justify;
    e[mst::kFieldAttribute] = f.attribute;
    e[mst::kFieldColour] = f.colour;
    e[mst::kFieldHighlight] = f.highlight;
    e[mst::kFieldCharacterSet] = f.charset;
    e[mst::kFieldValidation] = f.validation;
    fields.insert(fields.end(), e, e + sizeof e);
  }
  // The field table goes in line and column order.
  std::vector<size_t> order(m.fields.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return m.fields[a].line * 256 + m.fields[a].column < m.fields[b].line * 256 + m.fields[b].column;
  });
  std::vector<uint8_t> sorted;
  for (size_t i : order) {
    sorted.insert(sorted.end(), fields.begin() + static_cast<long>(i * mst::kFieldEntrySize),
                  fields.begin() + static_cast<long>((i + 1) * mst::kFieldEntrySize));
  }
  std::vector<uint8_t> out(mst::kMapHeaderSize, 0);
  store_be16(out.data() + mst::kSymbolicLength, static_cast<uint16_t>(m.symbolic_length()));
  out[mst::kHeight] = m.height;
  out[mst::kWidth] = m.width;
  out[mst::kCursorLine] = m.cursor_line;
  out[mst::kCursorColumn] = m.cursor_column;
  out[mst::kMapLine] = m.line;
  out[mst::kMapColumn] = m.column;
  out[mst::kJustify] = m.justify;
  out[mst::kHeaderMap] = static_cast<uint8_t>(m.header);
  out[mst::kTrailerMap] = static_cast<uint8_t>(m.trailer);
  out[mst::kAttributeMode] = static_cast<uint8_t>(m.mode);
  out[mst::kFreeKeyboard] = static_cast<uint8_t>(m.freekb);
  out[mst::kResetModified] = static_cast<uint8_t>(m.frset);
  out[mst::kHasColour] = static_cast<uint8_t>(m.colour);
  out[mst::kHasHighlight] = static_cast<uint8_t>(m.highlight);
  out[mst::kHasCharacterSet] = static_cast<uint8_t>(m.charset);
  out[mst::kHasValidation] = static_cast<uint8_t>(m.validation);
  out.insert(out.end(), sorted.begin(), sorted.end());
  // Two bytes of stream length and two of zero stand in front of the stream. The length has 16
  // bits, so a map's stream must stay below 65536 bytes.
  uint8_t block[4] = {};
  store_be16(block, static_cast<uint16_t>(stream.size()));
  out.insert(out.end(), block, block + 4);
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

// A mapset file of the maps.
inline std::vector<uint8_t> write_mapset(const std::vector<MapSpec>& maps,
                                         uint8_t trailer_reserve = 0) {
  std::vector<uint8_t> file(mst::kFileHeaderSize, 0);
  file[mst::kMapCount] = static_cast<uint8_t>(maps.size());
  file[mst::kTrailerReserve] = trailer_reserve;
  // The whole directory is made first, because the map offsets below are taken from the file's
  // size as the maps are appended.
  file.resize(mst::kDirectoryOffset + maps.size() * mst::kEntrySize, 0);
  for (size_t i = 0; i < maps.size(); ++i) {
    const std::vector<uint8_t> body = write_map(maps[i]);
    // Points into the file's own storage, which the insert at the end of the loop may move: the
    // entry must be filled before that, and the pointer is taken anew for each map.
    uint8_t* e = file.data() + mst::kDirectoryOffset + i * mst::kEntrySize;
    std::string name = maps[i].name;
    name.resize(7, ' ');
    std::memcpy(e, name.data(), 7);
    const auto at = static_cast<uint32_t>(file.size());
    const uint32_t fields = static_cast<uint32_t>(maps[i].fields.size() * mst::kFieldEntrySize);
    store_be32(e + mst::kEntryMapOffset, at);
    store_be32(e + mst::kEntryFieldTableLength, fields);
    // Counts the four bytes in front of the stream too, since only the header and the field table
    // are subtracted.
    store_be32(e + mst::kEntryStreamBlockLength,
               static_cast<uint32_t>(body.size() - mst::kMapHeaderSize - fields));
    file.insert(file.end(), body.begin(), body.end());
  }
  return file;
}

// The file offset of map i's header in a file written above.
inline uint32_t map_offset(const std::vector<uint8_t>& file, size_t i) {
  return load_be32(file.data() + mst::kDirectoryOffset + i * mst::kEntrySize +
                   mst::kEntryMapOffset);
}

// A symbolic map for a map: groups addressed by field index.
class Symbolic {
 public:
  explicit Symbolic(const MapSpec& m) : m_(m), bytes_(m.symbolic_length(), 0) {}
  uint8_t* data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  uint8_t* group(size_t i) { return bytes_.data() + m_.group(i) - 1; }
  uint16_t length(size_t i) { return load_be16(group(i)); }
  void set_length(size_t i, uint16_t n) { store_be16(group(i), n); }
  uint8_t& flag(size_t i) { return group(i)[2]; }
  // k counts only the kinds switched on and must be below kinds(); from there on it reaches the
  // field's data.
  uint8_t& ext(size_t i, size_t k) { return group(i)[3 + k]; }
  uint8_t* field(size_t i) { return group(i) + 3 + m_.kinds(); }
  std::string text(size_t i) {
    return std::string(reinterpret_cast<char*>(field(i)), m_.fields[i].length);
  }
  // Zeros fill the rest of the field, and text that is too long is cut. The group's length and
  // flag bytes stay as they are, so a test that needs them sets them separately.
  void set(size_t i, const std::string& s) {
    std::memset(field(i), 0, m_.fields[i].length);
    std::memcpy(field(i), s.data(), std::min<size_t>(s.size(), m_.fields[i].length));
  }

 private:
  // A copy, so the MapSpec given to the constructor need not outlive this object.
  MapSpec m_;
  std::vector<uint8_t> bytes_;
};

}  // namespace qrv::bms::testing
