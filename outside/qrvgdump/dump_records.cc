/*
 * Frames dump records into a byte vector, reads them back from a file and puts a finished dataset
 * in place of the old one. On the writing side every builder call ends in one routine that puts
 * the length before the bytes. Reading runs the other way: a byte source feeds the record reader,
 * the records are gathered in a list, and the list is folded into areas from which the summary is
 * taken. Both sides depend on marker records to tell where an area starts or continues.
 */
#include "outside/qrvgdump/dump_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace qrv::dump {

bool is_marker(const uint8_t* record, size_t length) {
  return length == kMarkerLength && (record[0] == kMarkerStart || record[0] == kMarkerMore) &&
         std::memcmp(record + 1, "$^%", 3) == 0;
}

// Time, date and the unused bytes stay zero; only the start marker has its time and date set
// afterwards.
Marker make_marker(uint8_t kind, uint32_t length, uint32_t address, uint8_t type, uint8_t section) {
  Marker m{};
  m.kind = kind;
  std::memcpy(m.tag, "$^%", 3);
  m.length.set(length);
  m.address.set(address);
  m.type = type;
  m.section = section;
  return m;
}

void DatasetBuilder::record(const void* bytes, size_t length) {
  uint8_t head[4];
  store_be32(head, static_cast<uint32_t>(length));
  bytes_.insert(bytes_.end(), head, head + 4);
  const auto* p = static_cast<const uint8_t*>(bytes);
  bytes_.insert(bytes_.end(), p, p + length);
}

void DatasetBuilder::start(uint32_t number, uint32_t time, uint32_t date) {
  Marker m = make_marker(kMarkerStart, number, 0, 0, kSectionStart);
  m.time.set(time);
  m.date.set(date);
  marker(m);
}

void DatasetBuilder::title(uint8_t section) { marker(make_marker(kMarkerStart, 0, 0, 0, section)); }

// Both kinds of marker carry the whole length, not the piece's. 5000 bytes give a start marker,
// 4096 bytes, a continuation marker and 904 bytes; exactly 4096 give no continuation.
void DatasetBuilder::area(uint8_t type, uint32_t address, const void* bytes, size_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  marker(make_marker(kMarkerStart, static_cast<uint32_t>(length), address, type, 0));
  for (size_t at = 0; at < length; at += kPiece) {
    if (at != 0) marker(make_marker(kMarkerMore, static_cast<uint32_t>(length), address, type, 0));
    record(p + at, std::min(kPiece, length - at));
  }
}

// A source may return fewer bytes than asked, so it is called until n are there. The end of the
// data also returns true, so callers must compare `got` with n.
bool DatasetReader::fill(uint8_t* to, size_t n, size_t* got) {
  *got = 0;
  while (*got < n) {
    long r = source_(to + *got, n - *got);
    if (r < 0) return false;
    if (r == 0) return true;
    *got += static_cast<size_t>(r);
  }
  return true;
}

DatasetReader::Result DatasetReader::next(uint8_t* area, size_t* length) {
  *length = 0;
  uint8_t head[4];
  size_t got = 0;
  if (!fill(head, 4, &got)) {
    status_ = "37";
    return kError;
  }
  // No byte at all is a regular end; one to three bytes are a length field cut short.
  if (got == 0) return kEnd;
  const uint32_t n = got == 4 ? load_be32(head) : 0;
  // The length is checked before the bytes are read because `area` holds only kMaxRecord bytes.
  if (got < 4 || n == 0 || n > kMaxRecord) {
    status_ = "30";
    return kError;
  }
  if (!fill(area, n, &got)) {
    status_ = "37";
    return kError;
  }
  if (got < n) {
    status_ = "30";
    return kError;
  }
  *length = n;
  return kRecord;
}

// The reader's source captures `this`, so the object must stay where it was built. A read
// interrupted by a signal is repeated instead of being reported as an error.
FileDataset::FileDataset(const std::string& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
      reader_([this](uint8_t* to, size_t n) -> long {
        ssize_t r;
        do r = ::read(fd_, to, n);
        while (r < 0 && errno == EINTR);
        return static_cast<long>(r);
      }) {}

FileDataset::~FileDataset() {
  if (fd_ >= 0) ::close(fd_);
}

bool read_dataset(const std::string& path, std::vector<Record>* out) {
  FileDataset file(path);
  if (!file.ok()) return false;
  uint8_t area[kMaxRecord];
  for (;;) {
    size_t n = 0;
    DatasetReader::Result r = file.reader().next(area, &n);
    if (r == DatasetReader::kEnd) return true;
    if (r == DatasetReader::kError) return false;
    out->push_back(Record{std::vector<uint8_t>(area, area + n)});
  }
}

std::vector<Area> areas_of(const std::vector<Record>& records) {
  std::vector<Area> out;
  for (const Record& r : records) {
    if (!r.marker()) {
      // Data before the first marker belongs to no area and is dropped.
      if (!out.empty()) out.back().bytes.insert(out.back().bytes.end(), r.bytes.begin(), r.bytes.end());
      continue;
    }
    const Marker& m = r.as_marker();
    // Skipping continuation markers leaves the area open, so its next piece is joined to the same
    // bytes.
    if (m.kind == kMarkerMore) continue;
    out.push_back(Area{m, {}});
  }
  return out;
}

bool summarize_dump(const std::string& path, DumpSummary* out) {
  std::vector<Record> records;
  if (!read_dataset(path, &records)) return false;
  const std::vector<Area> areas = areas_of(records);
  *out = DumpSummary{};
  out->areas = areas.size();
  bool found = false;
  for (const Area& a : areas) {
    if (a.marker.section == kSectionStart) out->number = a.marker.length.get();
    if (a.marker.section != 0) continue;
    // The exact size makes the copy below fit, and only the first request counts.
    if (a.marker.type == kTypeDumpRequest && a.bytes.size() == sizeof(DumpRequestRecord) && !found) {
      std::memcpy(&out->request, a.bytes.data(), sizeof out->request);
      found = true;
    }
    if (a.marker.type == kTypeRegionHeader && a.bytes.size() >= kAreaGlobalLockOffset + kFsSemSize)
      out->lock_owner = static_cast<uint32_t>(fs_ram_sem_state(a.bytes.data() + kAreaGlobalLockOffset).owner);
  }
  return found;
}

namespace {

int write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A write that takes nothing sets no errno, so EIO stands in and the loop cannot spin.
    if (w <= 0) return w < 0 ? errno : EIO;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

}  // namespace

int replace_dataset(const std::string& path, const std::string& previous,
                    const std::vector<uint8_t>& bytes) {
  const std::string suffix = ".tmp." + std::to_string(::getpid());
  const std::string temp = path + suffix;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = write_all(fd, bytes.data(), bytes.size());
  // The mode given to open is subject to the umask and ignored for a file that already exists, so
  // it is set again here.
  if (err == 0 && ::fchmod(fd, 0600) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return err;
  }
  // The replaced dataset is kept under a temporary name of its own until the new one is in
  // place, so a failure on the way leaves both as they were.
  const std::string kept = previous + suffix;
  ::unlink(kept.c_str());
  // A hard link keeps `path` present throughout, but needs both names on one file system. ENOENT
  // is accepted below because a first dataset has no predecessor.
  bool keeping = ::link(path.c_str(), kept.c_str()) == 0;
  if (!keeping && errno != ENOENT) {
    err = errno;
    ::unlink(temp.c_str());
    return err;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(temp.c_str());
    if (keeping) ::unlink(kept.c_str());
    return err;
  }
  if (keeping && ::rename(kept.c_str(), previous.c_str()) != 0) {
    err = errno;
    ::unlink(kept.c_str());
    return err;
  }
  return 0;
}

}  // namespace qrv::dump
