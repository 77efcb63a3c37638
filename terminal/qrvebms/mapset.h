// The mapset reader: one BMS load module open per task process, its header and directory
// kept, and the named map read from it afresh at every command. Every number of the file is
// checked against the file's size and the layout's limits before it is used.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/records/mst.h"

namespace qrv::bms {

inline constexpr uint32_t kMaxMaps = 255;
inline constexpr size_t kMapNameSize = 7;

// Views over the records of a load module.
struct DirEntryView {
  const uint8_t* p;
  uint32_t map_offset() const { return mst::get32(p + mst::kEntryMapOffset); }
  uint32_t fields_length() const { return mst::get32(p + mst::kEntryFieldTableLength); }
  uint32_t stream_length() const { return mst::get32(p + mst::kEntryStreamBlockLength); }
};

struct MapView {
  const uint8_t* p;
  uint16_t symbolic_length() const { return mst::get16(p + mst::kSymbolicLength); }
  bool extended() const { return p[mst::kAttributeMode] != ' '; }
  bool has_colour() const { return p[mst::kHasColour] != 'N'; }
  bool has_highlight() const { return p[mst::kHasHighlight] != 'N'; }
  bool has_charset() const { return p[mst::kHasCharacterSet] != 'N'; }
  bool has_validation() const { return p[mst::kHasValidation] != 'N'; }
  // Attribute bytes of a symbolic group beyond the flag byte: one per enabled kind, on an
  // extended map only.
  uint32_t kinds() const {
    if (!extended()) return 0;
    return static_cast<uint32_t>(has_colour()) + has_highlight() + has_charset() +
           has_validation();
  }
};

// A field's data offset (1-based) names its start-field order in the map's stream: SF and
// the attribute, or on an extended map SFE with the attribute pair and one pair per enabled
// kind; the field's data follow it.
struct FieldView {
  const uint8_t* p;
  uint8_t line() const { return p[mst::kFieldLine]; }
  uint8_t column() const { return p[mst::kFieldColumn]; }
  uint16_t length() const { return mst::get16(p + mst::kFieldLength); }
  uint16_t group() const { return mst::get16(p + mst::kFieldGroupOffset); }
  uint16_t data() const { return mst::get16(p + mst::kFieldDataOffset); }
  uint8_t justify() const { return p[mst::kFieldJustify]; }
  uint8_t attribute() const { return p[mst::kFieldAttribute]; }
  uint16_t key() const { return static_cast<uint16_t>(line() * 256 + column()); }
};

// One map as the commands use it: the header, the field table ended by X'FFFF', the stream.
struct LoadedMap {
  uint8_t trailer_reserve = 0;                         // file header byte 3
  uint8_t header[mst::kMapHeaderSize] = {};
  uint32_t field_count = 0;
  uint8_t fields[mst::kMaxFields * mst::kFieldEntrySize + 2] = {};
  uint32_t stream_length = 0;
  uint8_t block[mst::kStreamBlockHeader + mst::kMaxStream] = {};

  MapView map() const { return {header}; }
  FieldView field(uint32_t i) const { return {fields + i * mst::kFieldEntrySize}; }
  const uint8_t* stream() const { return block + mst::kStreamBlockHeader; }
  // The length of a field's start-field order: SF 2, SFE 2 + 2 x pairs.
  uint32_t order_length() const { return map().extended() ? 4 + 2 * map().kinds() : 2; }
};

// A name as the application gave it (already ASCII): trailing blanks and NULs taken off.
std::string trim_name(const uint8_t* name, size_t n);
// A mapset name that may form a file name: not empty, no separator, no "..", no control.
bool safe_mapset_name(std::string_view name);

class MapsetReader {
 public:
  MapsetReader() = default;
  ~MapsetReader() { close(); }
  MapsetReader(const MapsetReader&) = delete;
  MapsetReader& operator=(const MapsetReader&) = delete;

  // Finds map `map` of mapset `mapset` (both trimmed ASCII names) along ZJMAPP and reads it
  // into *out. False: no such mapset or map, or the file is unusable.
  bool lookup(std::string_view mapset, std::string_view map, LoadedMap* out);

  // Takes `fd` as the open mapset (its header and directory read and checked): false, and
  // the descriptor closed, when they are unusable.
  bool attach(int fd, std::string_view name, const std::string& path);
  // Reads map `map` of the open mapset. False: none open, no such map, or the map is bad.
  bool find(std::string_view map, LoadedMap* out);

  void close();
  bool is_open() const { return fd_ >= 0; }
  const std::string& open_name() const { return name_; }

 private:
  bool current() const;  // the path still names the file that is open
  bool check_map(uint64_t offset, uint32_t fields, uint32_t block, LoadedMap* out);

  int fd_ = -1;
  std::string name_;
  std::string path_;
  struct stat st_ {};
  uint8_t file_header_[mst::kFileHeaderSize] = {};
  std::vector<uint8_t> directory_;
  // A map as read: header, field table, stream block.
  uint8_t scratch_[mst::kMapHeaderSize + mst::kMaxFields * mst::kFieldEntrySize +
                   mst::kStreamBlockHeader + mst::kMaxStream] = {};
};

}  // namespace qrv::bms
