// What both generators make of a map table list: per map its size, place, attribute kinds
// and the fields in ascending position with their screen addresses, attributes, data and
// symbolic-map groups. A list that cannot be written faithfully is refused with a reason.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/bmslist/map_list.h"

namespace qrv::bmslist {

// The attribute kinds of an extended map, in their order in the stream and the symbolic map.
enum Kind { kColour = 0, kHighlight = 1, kCharacterSet = 2, kValidation = 3 };
inline constexpr uint8_t kKindTypes[4] = {0x42, 0x41, 0x43, 0xC1};

struct FieldLayout {
  const uint8_t* record = nullptr;
  std::string name;          // blank for an unnamed field
  int occurrence = 0;        // 0-based; occurs is the count
  int occurs = 1;
  uint32_t address = 0;      // of the attribute position, in the map's frame
  uint16_t length = 0;       // data positions
  uint8_t attribute = 0;     // 6-bit value
  uint8_t values[4] = {};    // colour, highlight, character set, validation
  uint8_t justify = 0;       // input justification 1 to 4
  bool ic = false;
  uint32_t group_offset = 0; // 0-based, named fields only
  const uint8_t* data = nullptr;  // `length` bytes of initial value
  bool named() const { return !name.empty(); }
};

struct MapLayout {
  const uint8_t* record = nullptr;
  std::string name;
  int rows = 0, columns = 0;
  uint8_t line_byte = 1, column_byte = 1;  // number, X'FE' next, X'FF' same
  bool extended = false;
  bool kinds[4] = {};
  int kind_count = 0;
  bool tioapfx = false;
  bool header = false, trailer = false;
  uint8_t justify = 0;
  bool free_keyboard = false, reset_modified = false;
  uint8_t cursor_line = 0, cursor_column = 0;
  uint32_t symbolic_length = 0;
  std::vector<FieldLayout> fields;  // every field, ascending by address
  size_t entries = 0;               // named ones (the field table and the symbolic map)
};

struct MapsetLayout {
  std::string name;
  int width = 80;
  std::vector<MapLayout> maps;
};

// Lays the list out, or returns false with the reason.
bool lay_out(const MapNode* head, MapsetLayout* out, std::string* reason);

// The directory an output goes to: the variable's value, or "." when it is unset or blank.
std::string output_directory(const char* variable);

// Writes `bytes` to dir/name through a temporary file in dir renamed over the old file; on
// failure nothing is left but the old file, and *reason says why.
bool write_file(const std::string& dir, const std::string& name, const std::string& bytes,
                std::string* reason);

}  // namespace qrv::bmslist
