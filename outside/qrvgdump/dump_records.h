// The records of the dump and auxiliary-trace datasets, shared by the dump writer, the dump
// and trace formatter and the tests.
//
// A dataset is record-sequential: each record a 4-byte big-endian length (1 to 4096) and its
// bytes. A marker record (exactly 24 bytes, byte 0 = 1 or 2, then "$^%") announces the start
// of the dump, a chain title or a storage area; data records carry the area's bytes, 4096 a
// record, the last one the rest. Byte 0 is 1 before an area's first data record and 2 before
// each further one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "global/records/region_area.h"

namespace qrv::dump {

inline constexpr char kDumpDataset[] = "qrvdumpa.rec";
inline constexpr char kPreviousDumpDataset[] = "qrvdumpb.rec";
inline constexpr char kAuxTraceDataset[] = "qrvauxta.rec";

inline constexpr size_t kMarkerLength = 24;
inline constexpr size_t kPiece = 4096;        // bytes of an area in one data record
inline constexpr size_t kMaxRecord = 4096;

inline constexpr uint8_t kMarkerStart = 1;    // the next data record starts an area
inline constexpr uint8_t kMarkerMore = 2;     // the next data record continues it

// Section codes.
inline constexpr uint8_t kSectionStart = 1;
inline constexpr uint8_t kSectionDca = 2;
inline constexpr uint8_t kSectionTcts = 3;
inline constexpr uint8_t kSectionAid = 4;
inline constexpr uint8_t kSectionIce = 5;
inline constexpr uint8_t kSectionPct = 6;
inline constexpr uint8_t kSectionFct = 7;
inline constexpr uint8_t kSectionDct = 8;
inline constexpr uint8_t kSectionPpt = 9;
inline constexpr uint8_t kSectionTst = 10;
inline constexpr uint8_t kSectionMain = 11;
inline constexpr uint8_t kSectionFaqe = 12;
inline constexpr uint8_t kSectionNetname = 17;
inline constexpr uint8_t kSectionPartnerLu = 18;
inline constexpr uint8_t kSectionEnqueue = 19;
inline constexpr uint8_t kSectionTtype = 20;
inline constexpr uint8_t kSectionLocalStorage = 28;

// Storage types the writer gives areas that carry no type of their own in the dump's terms.
inline constexpr uint8_t kTypeDumpRequest = 0xA3;
inline constexpr uint8_t kTypeHashTable = 0xB3;
inline constexpr uint8_t kTypeQueueFileBlock = 0xB7;
inline constexpr uint8_t kTypeUserStorage = 0xDE;
inline constexpr uint8_t kTypeAuxTrace = 0xE3;
inline constexpr uint8_t kTypeRegionHeader = 0xFD;
inline constexpr uint8_t kTypeTrace = 0xFE;

struct Marker {
  uint8_t kind;        // +0 kMarkerStart or kMarkerMore
  char tag[3];         // +1 "$^%"
  BE32 length;         // +4 the area's length; in the start marker the dump number
  BE32 address;        // +8 the area's address
  BE32 time;           // +12 hhmmsshh
  BE32 date;           // +16 last six decimal digits yymmdd
  uint8_t type;        // +20 storage type
  uint8_t section;     // +21 section code
  uint8_t unused[2];   // +22
};
static_assert(sizeof(Marker) == kMarkerLength);
static_assert(offsetof(Marker, length) == 4 && offsetof(Marker, address) == 8);
static_assert(offsetof(Marker, time) == 12 && offsetof(Marker, date) == 16);
static_assert(offsetof(Marker, type) == 20 && offsetof(Marker, section) == 21);

// The dump request, the first area of every dump.
struct DumpRequestRecord {
  char code[8];          // +0 dump code
  char caller[8];        // +8 caller name
  uint8_t reason;        // +16 8 = the trace table wrapped
  uint8_t kind;          // +17 8 = system dump; 0 to 3 transaction dump
  uint8_t force;         // +18 X'FF' with the FAQE chain
  uint8_t options[11];   // +19 option flags as given
  uint8_t zero[2];       // +30
  BE32 number;           // +32 dump number
  BE32 pid;              // +36 the dumping process
};
static_assert(sizeof(DumpRequestRecord) == 40);
static_assert(offsetof(DumpRequestRecord, options) == 19 && offsetof(DumpRequestRecord, number) == 32);

// Whether the record is a marker record.
bool is_marker(const uint8_t* record, size_t length);

Marker make_marker(uint8_t kind, uint32_t length, uint32_t address, uint8_t type, uint8_t section);

// Builds a dataset in memory: framed records ready to be written as they stand.
class DatasetBuilder {
 public:
  // A record as it stands (1 to 4096 bytes).
  void record(const void* bytes, size_t length);
  void marker(const Marker& m) { record(&m, sizeof m); }
  // The start marker: section 1, the dump number in +4, the time and date given.
  void start(uint32_t number, uint32_t time, uint32_t date);
  // A chain title: a marker with the section code alone.
  void title(uint8_t section);
  // An area: its marker, then its bytes in pieces of 4096, a continuation marker before each
  // further piece. An area of length 0 is a marker alone.
  void area(uint8_t type, uint32_t address, const void* bytes, size_t length);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t>& bytes() { return bytes_; }
  void clear() { bytes_.clear(); }

 private:
  std::vector<uint8_t> bytes_;
};

// Reads records from first to last through a byte source (read(buffer, n) returns the bytes
// read, 0 at the end, -1 on error).
class DatasetReader {
 public:
  enum Result { kRecord, kEnd, kError };
  using Source = std::function<long(uint8_t*, size_t)>;

  explicit DatasetReader(Source source) : source_(std::move(source)) {}

  // The next record into `area` (kMaxRecord bytes). kError with status "30" for a record cut
  // short by the end of the file or a length outside 1 to 4096, "37" for a failed read.
  Result next(uint8_t* area, size_t* length);
  const char* status() const { return status_; }

 private:
  bool fill(uint8_t* to, size_t n, size_t* got);
  Source source_;
  const char* status_ = "00";
};

// A reader of the file at `path` (owning its descriptor). Null with errno when it cannot
// be opened.
class FileDataset {
 public:
  explicit FileDataset(const std::string& path);
  ~FileDataset();
  FileDataset(const FileDataset&) = delete;
  FileDataset& operator=(const FileDataset&) = delete;
  bool ok() const { return fd_ >= 0; }
  DatasetReader& reader() { return reader_; }

 private:
  int fd_;
  DatasetReader reader_;
};

// A record as read back, for the tests and the dump number.
struct Record {
  std::vector<uint8_t> bytes;
  bool marker() const { return is_marker(bytes.data(), bytes.size()); }
  const Marker& as_marker() const { return *reinterpret_cast<const Marker*>(bytes.data()); }
};

// Every record of the file; false when it cannot be opened or a record cannot be read (the
// records read so far stay in `out`).
bool read_dataset(const std::string& path, std::vector<Record>* out);

// An area as written: its marker and its bytes joined from the data records.
struct Area {
  Marker marker;
  std::vector<uint8_t> bytes;
};

// The sections and areas of a dataset in order: a title or start marker gives an Area with
// no bytes and its section code.
std::vector<Area> areas_of(const std::vector<Record>& records);

// What tests check of a dump: its request, its number and who held the global lock while the
// area header was copied (0 when free, or when the dataset has no area header).
struct DumpSummary {
  DumpRequestRecord request{};
  uint32_t number = 0;
  uint32_t lock_owner = 0;
  size_t areas = 0;
};
// False when the dataset cannot be read or holds no dump request.
bool summarize_dump(const std::string& path, DumpSummary* out);

// Writes `bytes` to `path` through a temporary file of mode 0600 in the same directory; an
// existing `path` becomes `previous` (a hard link) just before the new file takes its place.
// 0, or the system's error number with no temporary file left and both files as they were.
int replace_dataset(const std::string& path, const std::string& previous,
                    const std::vector<uint8_t>& bytes);

}  // namespace qrv::dump
