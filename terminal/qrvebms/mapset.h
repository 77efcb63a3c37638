// The mapset reader: one BMS load module open per task process, its header and directory
// kept, and the named map read from it afresh at every command. Every number of the file is
// checked against the file's size and the layout's limits before it is used.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/qrvebms/mst.h"

namespace qrv::bms {

// One map as the commands use it: the header, the field table ended by X'FFFF', the stream.
struct LoadedMap {
  uint8_t trailer_reserve = 0;                         // file header byte 3
  uint8_t header[mst::kMapHeaderSize] = {};
  uint32_t field_count = 0;
  uint8_t fields[mst::kMaxFields * mst::kFieldSize + 2] = {};
  uint32_t stream_length = 0;
  uint8_t block[mst::kStreamHeaderSize + mst::kMaxStream] = {};

  mst::MapHeader map() const { return {header}; }
  mst::Field field(uint32_t i) const { return {fields + i * mst::kFieldSize}; }
  const uint8_t* stream() const { return block + mst::kStreamHeaderSize; }
  // The order at a field's data offset: its length (SF 2, SFE 2 + 2 x pairs).
  uint32_t order_length(uint32_t data_offset) const;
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
  uint8_t scratch_[mst::kMapHeaderSize + mst::kMaxFields * mst::kFieldSize +
                   mst::kStreamHeaderSize + mst::kMaxStream] = {};
};

}  // namespace qrv::bms
