// Test support of the file-control modules: a directory of the test's own (ZJDIR, ZJRDTP
// and ZJFILEP point at it), a definition file of type-3 records, data files made through
// the record file handler, an installed file definition and process file entry in memory,
// and calls of qrvefcop and the organisation entries through the loader as the front end
// makes them.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "outside/rdinstall/rdtable.h"
#include "platform/loader/loader.h"
#include "platform/rfh/rfh.h"
#include "resource/filectl/fc_records.h"
#include "global/calls/rd_records.h"
#include "task/records/exec_vector.h"

namespace qrv::fc::testing {

inline constexpr const char* kGroup = "FCGROUP";

// A type-3 record of the definition file.
struct FileRecordSpec {
  std::string name;
  std::string dsname;   // "" none
  std::string second;   // "" none
  std::function<void(rd::FileRec&)> fill = {};  // further fields, for an installed region
};

inline void set_field(uint8_t* f, size_t width, const std::string& s) {
  std::memset(f, ' ', width);
  std::memcpy(f, s.data(), s.size() < width ? s.size() : width);
}

// Fields of a file record for the installer: organisation (0 KSDS, 1 ESDS, 2 RRDS, 3 path),
// lengths, key, record format.
inline std::function<void(rd::FileRec&)> file_fields(uint8_t organisation, uint16_t length,
                                                     uint16_t min, uint16_t key_position,
                                                     uint16_t key_length, uint8_t format,
                                                     const std::string& base = "") {
  return [=](rd::FileRec& f) {
    f.organisation = organisation;
    vosk_set_be16(f.record_length, length);
    vosk_set_be16(f.min_length, min);
    vosk_set_be16(f.key_position, key_position);
    vosk_set_be16(f.key_length, key_length);
    f.record_format = format;
    if (!base.empty()) set_field(f.base_name, 8, base);
  };
}


class TempArea {
 public:
  TempArea() {
    char tmpl[] = "/tmp/filectl_test.XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
    ::setenv("ZJDIR", path_.c_str(), 1);
    ::setenv("ZJRDTP", path_.c_str(), 1);
    ::setenv("ZJFILEP", path_.c_str(), 1);
  }
  ~TempArea() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes the definition file with a group record and the given file records.
inline std::string write_definitions(const std::vector<FileRecordSpec>& files) {
  std::vector<install::TableRecord> records;
  records.push_back({install::group_key(kGroup), {}, {}, {}});
  for (const auto& s : files) {
    records.push_back({install::record_key(kGroup, rd::kFile, s.name),
                       [s](uint8_t* r) {
                         auto& f = *reinterpret_cast<rd::FileRec*>(r);
                         if (!s.dsname.empty()) set_field(f.dsname, sizeof f.dsname, s.dsname);
                         if (!s.second.empty()) set_field(f.dsname2, sizeof f.dsname2, s.second);
                         if (s.fill) s.fill(f);
                       },
                       {}, {}});
  }
  return install::write_definition_file(records);
}

// Creates a data file; "" or the handler's message.
inline std::string create_file(const std::string& path, uint8_t organisation, uint16_t min,
                               uint16_t max, rfh::KeySpec prime = {},
                               std::vector<rfh::KeySpec> alternates = {}) {
  rfh::Attributes a;
  a.name = path.c_str();
  a.organisation = organisation;
  a.min_length = min;
  a.max_length = max;
  a.prime = prime;
  a.alternate_count = static_cast<int>(alternates.size());
  for (size_t i = 0; i < alternates.size(); ++i) a.alternate[i] = alternates[i];
  a.recoverable = false;
  if (rfh::create(&a) != 0) return a.message;
  return "";
}

// Creates the key-sequenced file `path` and writes `count` records of `length` bytes into it,
// record i beginning with its key key(i) of `key_length` bytes; "" or what failed.
inline std::string write_keyed_file(const std::string& path, int count, uint16_t length, uint16_t key_length,
                                    const std::function<std::string(int)>& key) {
  std::string error = create_file(path, rfh::kIndexed, length, length, {0, key_length});
  if (!error.empty()) return error;
  rfh::ControlBlock cb;
  std::vector<uint8_t> rec(length, 'r');
  cb.organisation = rfh::kIndexed;
  rfh::set_name(&cb, path.c_str(), path.size());
  rfh::set_max_length(&cb, length);
  cb.record_area = rec.data();
  rfh::call(rfh::kOpenInputOutput, &cb);
  for (int i = 0; i < count; ++i) {
    std::memcpy(rec.data(), key(i).data(), key_length);
    rfh::set_current_length(&cb, length);
    rfh::call(rfh::kWrite, &cb);
  }
  rfh::call(rfh::kClose, &cb);
  return "";
}

// One installed definition (kind, lengths, key) over one process file entry.
// The naming rules of a data file's name, one row each, and a ";" list whose second name
// exists: the definition record's data-set name D and second name S, ZJFILEP ("" unset),
// and where the file lies under the test's directory.
struct NamingRow {
  const char* name;
  std::string dsname, second, zjfilep, file;
};
inline std::vector<NamingRow> naming_rows(const std::string& dir) {
  return {
      {"PLAIN", "", "", "", "PLAIN"},                        // N, in the current directory
      {"INDIR", "", "", dir + "/sub", "sub/INDIR"},          // $ZJFILEP, N
      {"SERVER", "", "FCSRV", "", "SERVER"},                 // $$S, N
      {"SRVSUB", "", "FCSRV", "sub", "sub/SRVSUB"},          // $$S\$ZJFILEP, N
      {"GIVEN", dir + "/data/given.dat", "", "", "data/given.dat"},    // D
      {"BOTH", "data/both.dat", "FCSRV", "", "data/both.dat"},          // $$S\D
      {"LIST", "/nonexistent/x.dat;" + dir + "/data/list.dat", "", "", "data/list.dat"},
  };
}
// The directories the rows use, FCSRV naming `dir`, and `dir` the current directory.
inline bool prepare_naming(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir + "/sub", ec);
  std::filesystem::create_directories(dir + "/data", ec);
  ::setenv("FCSRV", dir.c_str(), 1);
  return ::chdir(dir.c_str()) == 0;
}
// ZJFILEP as the row wants it, and the row's 80-byte data file; "" or the handler's message.
inline std::string prepare_row(const std::string& dir, const NamingRow& r) {
  if (r.zjfilep.empty()) {
    ::unsetenv("ZJFILEP");
  } else {
    ::setenv("ZJFILEP", r.zjfilep.c_str(), 1);
  }
  return create_file(dir + "/" + r.file, rfh::kIndexed, 80, 80, {0, 8});
}

class Bench {
 public:
  Bench() {
    v.eib = &eib;
    std::memset(&def, 0, sizeof def);
  }
  ~Bench() {
    if (entry.fhcb.open_mode != rfh::kModeNotOpen) rfh::call(rfh::kClose, &entry.fhcb);
  }

  void define(FileDefinition* d, const std::string& name, uint8_t kind, uint16_t record_length,
              uint16_t min_length, uint16_t key_position, uint16_t key_length,
              uint8_t format = 1) {
    std::memset(d, 0, sizeof *d);
    set_field(reinterpret_cast<uint8_t*>(d->name), 8, name);
    set_field(reinterpret_cast<uint8_t*>(d->group_or_remote), 8, kGroup);
    d->kind = kind;
    d->open_state = kFileClosed;
    d->record_format = format;
    d->record_length.set(record_length);
    d->min_record_length.set(min_length);
    d->key_position.set(key_position);
    d->key_length.set(key_length);
  }
  void define(const std::string& name, uint8_t kind, uint16_t record_length, uint16_t min_length,
              uint16_t key_position, uint16_t key_length, uint8_t format = 1) {
    define(&def, name, kind, record_length, min_length, key_position, key_length, format);
    set_field(reinterpret_cast<uint8_t*>(entry.file_name), 8, name);
    entry.organisation = kind;
  }

  // Calls qrvefcop for the definition `d` (an open unless `fn` is the internal close).
  int32_t open_close(FileDefinition* d, uint16_t fn = kInternalOpen) {
    clear_eib();
    FileRequestBlock f{};
    f.definition = d;
    f.entry = &entry;
    f.fhcb = &entry.fhcb;
    f.function[0] = static_cast<uint8_t>(fn >> 8);
    f.function[1] = static_cast<uint8_t>(fn);
    int32_t rc = -1;
    LoadStatus s = call_by_name("qrvefcop.dll", &rc, &v, &f);
    loader().cancel("qrvefcop.dll");
    if (!s.ok()) return -2;
    if (entry.record_buffer == nullptr && fn != kInternalClose) attach_buffer();
    return rc;
  }
  int32_t open(uint16_t fn = kInternalOpen) { return open_close(&def, fn); }

  // The record buffer of the open file (the front end's job): maximum + 4.
  void attach_buffer() {
    buffer_.assign(rfh::max_length(entry.fhcb) + 4u, 0);
    entry.record_buffer = buffer_.data();
    entry.fhcb.record_area = buffer_.data();
  }

  // A request block on the entry's chain.
  TaskRequestBlock* block(uint8_t kind, uint16_t browse_id = 0, uint8_t key_number = 0) {
    auto* b = reinterpret_cast<TaskRequestBlock*>(
        blocks_.emplace_back(new uint8_t[sizeof(TaskRequestBlock) + 64]()).get());
    b->kind = kind;
    b->browse_id = browse_id;
    b->key_number = key_number;
    b->next = static_cast<TaskRequestBlock*>(entry.request_chain);
    entry.request_chain = b;
    return b;
  }

  // One command as the front end hands it on.
  struct Cmd {
    uint16_t fn = kRead;
    TaskRequestBlock* block = nullptr;
    FileDefinition* def = nullptr;  // default: the bench's
    uint8_t key_mode = 0;
    std::vector<int> options;       // option-flag indexes set
    void* rid = nullptr;
    void* data = nullptr;
    void** pointer = nullptr;
    uint8_t* length = nullptr;      // BE16 argument
    uint16_t length_value = 0;
    uint16_t key_length_value = 0;
    uint8_t* count = nullptr;
    uint16_t key_position = 0;      // default: the definition's
    uint16_t key_length = 0;
  };

  // Calls the organisation entry; returns EIBRESP.
  uint32_t run(const Cmd& c) {
    clear_eib();
    FileRequestBlock f{};
    f.definition = c.def != nullptr ? c.def : &def;
    f.entry = &entry;
    f.request = c.block;
    f.fhcb = &entry.fhcb;
    f.base_size = kRequestBlockBase;
    f.function[0] = static_cast<uint8_t>(c.fn >> 8);
    f.function[1] = static_cast<uint8_t>(c.fn);
    f.key_position = c.key_position != 0 ? c.key_position : f.definition->key_position.get();
    f.key_length = c.key_length != 0 ? c.key_length : f.definition->key_length.get();
    f.record_id = static_cast<uint8_t*>(c.rid);
    f.data_area = static_cast<uint8_t*>(c.data);
    f.pointer_variable = c.pointer;
    f.length_arg = c.length;
    f.count_arg = c.count;
    f.length_value = c.length_value;
    f.key_length_value = c.key_length_value != 0 || c.key_mode >= 2
                             ? c.key_length_value
                             : f.definition->key_length.get();
    f.browse_id = c.block != nullptr ? c.block->browse_id : 0;
    f.key_mode = c.key_mode;
    for (int i : c.options) f.options[i] = 1;
    rfh::set_key_of_reference(&entry.fhcb, c.block != nullptr ? c.block->key_number : 0);
    const char* module = entry.organisation == kFileRelative        ? "qrvefcrr.dll"
                         : entry.organisation == kFileEntrySequenced ? "qrvefces.dll"
                                                                     : "qrvefcks.dll";
    const char* op = entry.organisation == kFileRelative        ? "kJxfcRRD"
                     : entry.organisation == kFileEntrySequenced ? "kJxfcESD"
                                                                 : "kJxfcKSD";
    int32_t rc = 0;
    if (!call_by_name(module, &rc, &v).ok()) return 0xFFFFFFFF;
    if (!call_by_name(op, &rc, &f).ok()) return 0xFFFFFFFE;
    if (c.block != nullptr) {
      entry.last_positioner[0] = c.block->key_number;
      entry.last_positioner[1] = c.block->kind;
      std::memcpy(entry.last_positioner + 2, &c.block->browse_id, 2);
    }
    return resp();
  }

  uint32_t resp() const { return vosk_be32(eib.eibresp); }
  uint32_t resp2() const { return vosk_be32(eib.eibresp2); }
  std::string rcode12() const { return std::string(reinterpret_cast<const char*>(eib.eibrcode + 1), 2); }
  void clear_eib() {
    std::memset(eib.eibresp, 0, 4);
    std::memset(eib.eibresp2, 0, 4);
    std::memset(eib.eibrcode, 0, 6);
  }

  FileDefinition def;
  ProcessFileEntry entry;
  ExecVector v{};
  vosk_eib eib{};

 private:
  std::vector<uint8_t> buffer_;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
};

}  // namespace qrv::fc::testing
