/*
 * Turns a laid-out mapset into the bytes of its load module: a file header, a directory with one
 * entry per map, then each map's header, field table and stream. The map blocks are built first,
 * because the directory needs their sizes to give offsets. While making a stream, stream_of also
 * records where each named field's order stands, and build_module takes these offsets in the same
 * field order for the table. The bytes are handed over only on success; a stream that is too long
 * sets the reason and leaves them untouched.
 */
#include "tools/qrvpmgen/mst_writer.h"

#include <cstring>

#include "terminal/datastream/datastream.h"
#include "terminal/records/mst.h"

namespace qrv::mstgen {

namespace {

using bmslist::FieldLayout;
using bmslist::MapLayout;

// The map's stream: per field SBA, SF or SFE, then exactly its data; a named field's offset
// is that of its SF or SFE.
std::string stream_of(const MapLayout& m, std::vector<uint16_t>* data_offsets) {
  std::string s;
  for (const FieldLayout& f : m.fields) {
    uint8_t address[2];
    ds::encode_address(f.address, address);
    // The SBA takes three bytes, so the first field's SF or SFE is at index 3 and its offset,
    // counted from 1, is 4.
    s += '\x11';
    s.append(reinterpret_cast<char*>(address), 2);
    const char attribute = static_cast<char>(ds::code_char(f.attribute));
    // A field's offset names its SF or SFE, which send map rewrites in place; its data follow.
    if (f.named()) data_offsets->push_back(static_cast<uint16_t>(s.size() + 1));
    if (!m.extended) {
      s += '\x1d';
      s += attribute;
    } else {
      // A named field has one pair per enabled kind, which the run time rewrites in place.
      std::string pairs;
      pairs += '\xc0';
      pairs += attribute;
      int count = 1;
      for (int k = 0; k < 4; ++k) {
        if (!m.kinds[k] || (!f.named() && f.values[k] == 0)) continue;
        pairs += static_cast<char>(bmslist::kKindTypes[k]);
        pairs += static_cast<char>(f.values[k]);
        ++count;
      }
      // The count comes before the pairs but is known only after them, hence the separate string.
      // It runs from 1, the attribute alone, to 5.
      s += '\x10';
      s += static_cast<char>(count);
      s += pairs;
    }
    s.append(reinterpret_cast<const char*>(f.data), f.length);
  }
  return s;
}

}  // namespace

bool build_module(const bmslist::MapsetLayout& layout, std::string* bytes, std::string* reason) {
  const size_t n = layout.maps.size();
  std::vector<std::string> blocks;
  int reserve = 0;
  for (const MapLayout& m : layout.maps) {
    std::vector<uint16_t> offsets;
    std::string stream = stream_of(m, &offsets);
    // The limit itself is allowed. Checking here, before the table is built, also keeps offsets
    // that no longer fit 16 bits from being used.
    if (stream.size() > mst::kMaxStream) {
      *reason = "the stream of map " + m.name + " is " + std::to_string(stream.size()) +
                " bytes, more than 9998";
      return false;
    }
    // The reserve is the height of the tallest trailer map, or 0 without one.
    if (m.trailer && m.rows > reserve) reserve = m.rows;
    std::string b(mst::kMapHeaderSize, '\0');
    auto* h = reinterpret_cast<uint8_t*>(b.data());
    std::memset(h + 12, ' ', 13);
    h[26] = ' ';
    mst::put16(h + mst::kSymbolicLength, static_cast<uint16_t>(m.symbolic_length));
    h[mst::kHeight] = static_cast<uint8_t>(m.rows);
    h[mst::kWidth] = static_cast<uint8_t>(m.columns);
    h[mst::kCursorLine] = m.cursor_line;
    h[mst::kCursorColumn] = m.cursor_column;
    h[mst::kMapLine] = m.line_byte;
    h[mst::kMapColumn] = m.column_byte;
    h[mst::kJustify] = m.justify;
    h[mst::kHeaderMap] = m.header ? 'Y' : 'N';
    h[mst::kTrailerMap] = m.trailer ? 'Y' : 'N';
    h[mst::kAttributeMode] = m.extended ? 'B' : ' ';
    h[mst::kFreeKeyboard] = m.free_keyboard ? 'Y' : 'N';
    h[mst::kResetModified] = m.reset_modified ? 'Y' : 'N';
    for (int k = 0; k < 4; ++k) h[mst::kHasColour + k] = m.kinds[k] ? 'Y' : 'N';

    // Steps through the offsets in parallel with the named fields, so this loop must skip the same
    // fields as stream_of.
    size_t next = 0;
    for (const FieldLayout& f : m.fields) {
      if (!f.named()) continue;
      uint8_t e[mst::kFieldEntrySize] = {};
      const uint32_t width = static_cast<uint32_t>(layout.width);
      e[mst::kFieldLine] = static_cast<uint8_t>(f.address / width);
      e[mst::kFieldColumn] = static_cast<uint8_t>(f.address % width);
      mst::put16(e + mst::kFieldLength, f.length);
      mst::put16(e + mst::kFieldGroupOffset, static_cast<uint16_t>(f.group_offset + 1));
      mst::put16(e + mst::kFieldDataOffset, offsets[next++]);
      e[mst::kFieldJustify] = f.justify;
      e[mst::kFieldAttribute] = ds::code_char(f.attribute);
      e[mst::kFieldColour] = f.values[bmslist::kColour];
      e[mst::kFieldHighlight] = f.values[bmslist::kHighlight];
      e[mst::kFieldCharacterSet] = f.values[bmslist::kCharacterSet];
      e[mst::kFieldValidation] = f.values[bmslist::kValidation];
      b.append(reinterpret_cast<char*>(e), sizeof e);
    }
    uint8_t sb[mst::kStreamBlockHeader] = {};
    mst::put16(sb + mst::kStreamLength, static_cast<uint16_t>(stream.size()));
    b.append(reinterpret_cast<char*>(sb), sizeof sb);
    b += stream;
    blocks.push_back(std::move(b));
  }

  std::string out(mst::kFileHeaderSize + n * mst::kEntrySize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  p[mst::kMapCount] = static_cast<uint8_t>(n);
  p[mst::kTrailerReserve] = static_cast<uint8_t>(reserve);
  uint32_t offset = static_cast<uint32_t>(out.size());
  for (size_t i = 0; i < n; ++i) {
    const MapLayout& m = layout.maps[i];
    uint8_t* e = p + mst::kDirectoryOffset + i * mst::kEntrySize;
    std::memset(e + mst::kEntryName, ' ', 8);
    // The name field is blank-filled to eight bytes, so a name must not be longer than that.
    std::memcpy(e + mst::kEntryName, m.name.data(), m.name.size());
    // The entry count must equal the named fields appended above, or the stream block's length
    // comes out wrong.
    const uint32_t table = static_cast<uint32_t>(m.entries * mst::kFieldEntrySize);
    mst::put32(e + mst::kEntryMapOffset, offset);
    mst::put32(e + mst::kEntryFieldTableLength, table);
    mst::put32(e + mst::kEntryStreamBlockLength,
               static_cast<uint32_t>(blocks[i].size() - mst::kMapHeaderSize - table));
    offset += static_cast<uint32_t>(blocks[i].size());
  }
  for (const std::string& b : blocks) out += b;
  *bytes = std::move(out);
  return true;
}

}  // namespace qrv::mstgen
