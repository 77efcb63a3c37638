// The mapset reader. A replaced file (another file renamed over the path) is opened again
// at the next command, so a regenerated mapset is used without a region restart.
#include "terminal/qrvebms/mapset.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/names/names.h"

namespace qrv::bms {
namespace {

// Finds a named map in a mapset file and loads it only after checking that its tables and stream
// agree. One file stays open between commands with its header and directory in memory, and
// lookup() reopens it when the name or the file behind the path changes. attach() validates the
// file as a whole, find() searches the directory and check_map() validates the single map. Reads
// use explicit offsets and loop over short reads, so an early end of file counts as failure.
bool read_at(int fd, void* into, size_t n, uint64_t offset) {
  auto* p = static_cast<uint8_t*>(into);
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return true;
}

// Seven characters, blank padded.
std::string padded7(std::string_view name) {
  std::string s(name.substr(0, kMapNameSize));
  s.resize(kMapNameSize, ' ');
  return s;
}

}  // namespace

std::string trim_name(const uint8_t* name, size_t n) {
  while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == 0)) --n;
  return std::string(reinterpret_cast<const char*>(name), n);
}

// The name becomes part of a file path, so separators, control characters and any ".." are
// refused, even inside a longer name such as "A..B".
bool safe_mapset_name(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  for (char ch : name) {
    const auto b = static_cast<uint8_t>(ch);
    if (b < 0x20 || ch == '/' || ch == '\\') return false;
  }
  return true;
}

void MapsetReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  name_.clear();
  path_.clear();
  directory_.clear();
}

bool MapsetReader::current() const {
  // Checks the path rather than the open descriptor, which would go on showing the old file after
  // a rename. A path that no longer exists also counts as changed.
  struct stat now {};
  if (::stat(path_.c_str(), &now) != 0) return false;
  return now.st_dev == st_.st_dev && now.st_ino == st_.st_ino && now.st_size == st_.st_size &&
         now.st_mtim.tv_sec == st_.st_mtim.tv_sec && now.st_mtim.tv_nsec == st_.st_mtim.tv_nsec;
}

bool MapsetReader::attach(int fd, std::string_view name, const std::string& path) {
  // Takes over fd: it is closed on every failure and kept on success. The previous mapset is
  // dropped first, even when fd is negative because open failed.
  close();
  struct stat st {};
  if (fd < 0) return false;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  uint8_t header[mst::kFileHeaderSize];
  bool ok = size >= sizeof header && read_at(fd, header, sizeof header, 0);
  const uint32_t n = ok ? header[mst::kMapCount] : 0;
  // The count is widened to 64 bits, so the directory's end cannot wrap before it is compared with
  // the file size.
  ok = ok && n >= 1 && n <= kMaxMaps &&
       mst::kDirectoryOffset + uint64_t{n} * mst::kEntrySize <= size;
  std::vector<uint8_t> directory;
  if (ok) {
    directory.resize(n * mst::kEntrySize);
    ok = read_at(fd, directory.data(), directory.size(), mst::kDirectoryOffset);
  }
  if (!ok) {
    ::close(fd);
    return false;
  }
  // Members are set only after every check has passed, so a failed attach leaves the reader
  // closed.
  fd_ = fd;
  st_ = st;
  name_ = std::string(name);
  path_ = path;
  std::memcpy(file_header_, header, sizeof header);
  directory_ = std::move(directory);
  return true;
}

bool MapsetReader::check_map(uint64_t offset, uint32_t fields, uint32_t block, LoadedMap* out) {
  const auto size = static_cast<uint64_t>(st_.st_size);
  if (offset + mst::kMapHeaderSize + uint64_t{fields} + block > size) return false;
  // The table must consist of whole entries, and the limit on their number bounds the copy into
  // out->fields.
  if (fields % mst::kFieldEntrySize != 0 || fields / mst::kFieldEntrySize > mst::kMaxFields) return false;
  if (block < mst::kStreamBlockHeader) return false;
  // One read for the header, the field table and as much of the stream block as a stream
  // can fill.
  const uint32_t block_read = std::min<uint32_t>(block, mst::kStreamBlockHeader + mst::kMaxStream);
  if (!read_at(fd_, scratch_, mst::kMapHeaderSize + fields + block_read, offset)) return false;
  // From here on *out is overwritten, so after a false return its contents must not be used.
  std::memcpy(out->header, scratch_, mst::kMapHeaderSize);
  out->field_count = fields / mst::kFieldEntrySize;
  std::memcpy(out->fields, scratch_ + mst::kMapHeaderSize, fields);
  // Two FF bytes after the last entry mark the end of the table.
  out->fields[fields] = 0xFF;
  out->fields[fields + 1] = 0xFF;
  const uint8_t* b = scratch_ + mst::kMapHeaderSize + fields;
  const uint32_t length = mst::get16(b + mst::kStreamLength);
  // Tests the stream against its limit and against the block that holds it, which also keeps the
  // copy within the bytes actually read.
  if (length > mst::kMaxStream || mst::kStreamBlockHeader + length > block) return false;
  std::memcpy(out->block, b, mst::kStreamBlockHeader + length);
  out->stream_length = length;
  out->trailer_reserve = file_header_[mst::kTrailerReserve];

  const MapView h = out->map();
  const uint32_t symbolic = h.symbolic_length();
  const uint32_t group_bytes = 3 + h.kinds();
  const uint8_t* s = out->stream();
  for (uint32_t i = 0; i < out->field_count; ++i) {
    const FieldView f = out->field(i);
    // Keys must rise strictly, so duplicates are refused as well.
    if (i > 0 && out->field(i - 1).key() >= f.key()) return false;
    const uint32_t g = f.group(), d = f.data(), n = f.length();
    // Offsets count from 1. With g = 1, kinds() = 0 and n = 10, the group needs 0 + 3 + 10 = 13
    // bytes of the symbolic map.
    if (g < 1 || (g - 1) + group_bytes + n > symbolic) return false;
    // The field's start-field order at its offset, and its data after it inside the stream.
    const uint32_t olen = out->order_length();
    if (d < 1 || (d - 1) + olen + n > length) return false;
    const uint8_t* order = s + (d - 1);
    // An extended map needs order 10 hex followed by 1 + kinds(), so 3 when kinds() is 2;
    // otherwise the order must be 1D hex.
    if (h.extended() ? order[0] != 0x10 || order[1] != 1 + h.kinds() : order[0] != 0x1D) {
      return false;
    }
  }
  return true;
}

bool MapsetReader::find(std::string_view map, LoadedMap* out) {
  if (fd_ < 0) return false;
  const std::string want = padded7(map);
  const size_t n = directory_.size() / mst::kEntrySize;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* e = directory_.data() + i * mst::kEntrySize;
    const std::string name = padded7(trim_name(e + mst::kEntryName, kMapNameSize));
    if (name != want) continue;
    const DirEntryView d{e};
    // The first entry with the name decides: if its check fails, no later entry is tried.
    return check_map(d.map_offset(), d.fields_length(), d.stream_length(), out);
  }
  return false;
}

bool MapsetReader::lookup(std::string_view mapset, std::string_view map, LoadedMap* out) {
  if (!safe_mapset_name(mapset)) return false;
  // The open file is reused only for the same name and an unchanged file, at the cost of one stat
  // per lookup.
  if (fd_ >= 0 && (name_ != mapset || !current())) close();
  if (fd_ < 0) {
    std::string path;
    if (names::locate("$ZJMAPP/" + std::string(mapset) + ".MST", &path) != names::kFound) {
      return false;
    }
    if (!attach(::open(path.c_str(), O_RDONLY | O_CLOEXEC), mapset, path)) return false;
  }
  return find(map, out);
}

}  // namespace qrv::bms
