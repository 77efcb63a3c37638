// qrvwbtc: carries the earlier product WBT's file, program and destination tables into
// resource definitions (file, transaction and transient-data queue definitions) of one
// group, written to an export file, straight into the installation's resource-definition
// file, or both. The exit code is a severity: 0 all well, 4 warnings, 8 errors.
//
//   /F /P /D /A          the file, program, destination table, or all three
//   /EF /ED /EB          to the export file, to the resource-definition file, both
//   /O{file}             the export file (WBTMIGR.EXP, in the user's directory)
//   /G{group}            the group (WBTGROUP)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "outside/qrv0cfg/cfg_file.h"
#include "outside/qrv0cfg/cfg_record.h"
#include "platform/bytes/bytes.h"
#include "platform/loader/loader.h"
#include "platform/rfh/rfh.h"
#include "region/skeleton/command_line.h"
#include "region/skeleton/exit_code.h"
#include "region/skeleton/setup.h"
#include "global/calls/rd_client.h"
#include "global/calls/rd_records.h"
#include "tools/common/tool_common.h"
#include "tools/qrvwbtc/wbt_records.h"

namespace {

using namespace qrv;
using namespace qrv::rd;
using tools::say;

constexpr size_t kWordMax = 130;
constexpr size_t kExportNameMax = 128;
constexpr uint16_t kExportRecordMax = 1 + 1812;

// The exit code of the run. It can rise but not fall: raise(4) after raise(8) leaves 8.
int g_severity = 0;
void raise(int n) {
  if (g_severity < n) g_severity = n;
}

// Turns the fixed 8-byte name into text for messages by cutting trailing blanks and NULs: "TRN1"
// plus four blanks becomes "TRN1", and eight zero bytes become an empty string.
std::string name_of(const uint8_t* rec) {
  std::string s(reinterpret_cast<const char*>(as<RdHeader>(rec).name), 8);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// True for the group record, which begin() builds without a name. store() uses this to leave out
// its "exported" message.
bool zero_name(const uint8_t* rec) {
  for (uint8_t b : as<RdHeader>(rec).name)
    if (b != 0) return false;
  return true;
}

// The export file, line-sequential, one kind byte before each record.
class ExportFile {
 public:
  bool on() const { return on_; }
  void drop() { on_ = false; }

  // Opens `name` (relative names from the current directory, the user's). False when the
  // program is to end (an existing file the user did not let go).
  bool open(const std::string& name) {
    on_ = true;
    // An empty name stays empty here and is turned down below with status 35. Prefixing the
    // directory would hide that it was empty.
    path_ = name.empty() || name[0] == '/' ? name : current_dir() + "/" + name;
    struct stat st;
    size_t slash = path_.rfind('/');
    std::string dir = slash == std::string::npos || slash == 0 ? "/" : path_.substr(0, slash);
    // A missing directory is reported as status 35 before the record file handler is called. The
    // result is still true: the export is switched off with severity 4, and the run goes on so
    // that direct writing can still happen.
    if (name.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      header_failed("35");
      return true;
    }
    // lstat does not follow links, so a symbolic link whose target is gone also counts as an
    // existing file and brings up the question.
    if (::lstat(path_.c_str(), &st) == 0) {
      say("WBT migration file already exists");
      say("Overwrite (Y/N)?");
      std::string answer;
      // Just the first character of the answer counts, so "yes" is accepted. End of input, an
      // empty line or any other answer abandons the export.
      if (!std::getline(std::cin, answer) || answer.empty() || (answer[0] != 'Y' && answer[0] != 'y')) {
        say("Export abandoned.");
        raise(4);
        return false;
      }
    }
    rfh::set_name(&cb_, path_.c_str(), path_.size());
    cb_.organisation = rfh::kLineSequential;
    cb_.recording_mode = 1;
    // The handler writes from buffer_, so both write paths must place their bytes there before
    // write_buffer() is called.
    cb_.record_area = buffer_;
    rfh::set_max_length(&cb_, kExportRecordMax);
    rfh::set_min_length(&cb_, 1);
    rfh::call(rfh::kOpenOutput, &cb_);
    if (!rfh::status_is(cb_, rfh::kOk)) {
      header_failed(std::string(cb_.status, 2));
      return true;
    }
    open_ = true;
    wbt::ExportHeader h{};
    h.kind = wbt::kKindHeader;
    store_be16(h.version, wbt::kExportVersion);
    // If the header cannot be written, on_ goes off but open_ stays set, so close() still closes
    // the file that was opened.
    if (!write(&h, sizeof h)) header_failed(std::string(cb_.status, 2));
    return true;
  }

  // Writes a definition record; false with the status on failure.
  bool write_definition(const uint8_t* rec) {
    buffer_[0] = wbt::kKindDefinition;
    // The length depends on the record type, so the export holds just the part that type uses and
    // not the whole kRdArea. It must not exceed 1812, the room left in buffer_ after the kind
    // byte.
    uint16_t length = wbt::export_length(as<RdHeader>(rec).type);
    std::memcpy(buffer_ + 1, rec, length);
    return write_buffer(1 + length);
  }

  std::string status() const { return std::string(cb_.status, 2); }

  void close() {
    if (open_) rfh::call(rfh::kClose, &cb_);
    open_ = false;
  }

 private:
  static std::string current_dir() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) != nullptr ? buf : ".";
  }

  void header_failed(const std::string& status) {
    say("Error exporting record header");
    say("Status = " + status);
    raise(4);
    on_ = false;
  }

  bool write(const void* data, size_t n) {
    std::memcpy(buffer_, data, n);
    return write_buffer(static_cast<uint16_t>(n));
  }

  bool write_buffer(uint16_t n) {
    rfh::set_current_length(&cb_, n);
    rfh::call(rfh::kWrite, &cb_);
    return rfh::status_is(cb_, rfh::kOk);
  }

  rfh::ControlBlock cb_{};
  uint8_t buffer_[kExportRecordMax] = {};
  std::string path_;
  // on_ says whether definitions are to be exported, open_ whether the handler holds an open file.
  // They differ after a failed header write, so neither can stand in for the other.
  bool on_ = false;
  bool open_ = false;
};

ExportFile g_export;
RdClient g_rd;
bool g_direct = false;

// Sends one finished record to whichever destinations are active. The two are independent: a
// failure in one is reported with severity 4 and neither keeps the record from the other nor stops
// the run.
void store(const uint8_t* rec) {
  const std::string name = name_of(rec);
  if (g_direct) {
    // The client takes the record from its own area, so the whole kRdArea is copied there before
    // the write. Callers must therefore pass a buffer of at least that size.
    std::memcpy(g_rd.area(), rec, kRdArea);
    uint8_t r = g_rd.call(kWrite);
    if (r != kDone) {
      say("Error adding record to PXL resource file:" + name);
      switch (r) {
        case 1: say("Status = " + g_rd.status()); break;
        case 3: say("Duplicate record"); break;
        case 4: say("Record locked"); break;
        case 5: say("File not found"); break;
        case 6: say("Bad record type"); break;
        case 7: say("Bad request"); break;
        case 8: say("Version mismatch"); break;
        default: break;
      }
      // Applies to every result but kDone, including codes for which the switch prints no reason.
      raise(4);
    }
  }
  if (g_export.on()) {
    if (g_export.write_definition(rec)) {
      if (!zero_name(rec)) say(name + " exported");
    } else {
      say("Error exporting record:" + name);
      say("Status = " + g_export.status());
      raise(4);
    }
  }
}

// A record of `type` in `group`, named `name`, described as `desc`.
void begin(uint8_t* rec, const char* group, uint8_t type, const char* name, size_t name_width,
           const char* desc) {
  // Clearing the whole area first means fields that the builders leave alone go out as zero, with
  // nothing left over from the previous record in the same buffer.
  std::memset(rec, 0, kRdArea);
  RdHeader& h = as<RdHeader>(rec);
  std::memcpy(h.group, group, 8);
  h.type = type;
  // A null name leaves eight zero bytes, which marks the group record. Otherwise the name is
  // blank-padded, so a 4-byte "TRN1" is followed by four blanks. name_width must not exceed 8.
  if (name != nullptr) {
    std::memset(h.name, ' ', 8);
    std::memcpy(h.name, name, name_width);
  }
  set_text(h.desc, desc);
}

// Text longer than N is cut and shorter text is filled with blanks. No terminator is added.
template <size_t N>
void copy_padded(uint8_t (&to)[N], const char* from, size_t n) {
  std::memset(to, ' ', N);
  std::memcpy(to, from, n < N ? n : N);
}

void file_definition(const char* group, const wbt::FctEntry& e, uint8_t* rec) {
  begin(rec, group, kFile, e.name, 8, "WBT Migration entry");
  FileRec& f = as<FileRec>(rec);
  set_be16(f.h.version, 1);
  set_be16(f.h.level, 1);
  // E, R and A become 1, 2 and 3, and A also takes the name of its base file. Any other letter,
  // such as K or Q, becomes 0.
  switch (e.organisation) {
    case 'E': f.organisation = 1; break;
    case 'R': f.organisation = 2; break;
    case 'A':
      f.organisation = 3;
      std::memcpy(f.base_name, e.base, 8);
      break;
    default: f.organisation = 0; break;
  }
  // The first two fields change places: field13 goes to taken_a and field9 to taken_b. An entry
  // with 001, 002, 003 in field9, field13 and field17 gives 002, 001, 003 in taken_a, taken_b and
  // taken_c.
  std::memcpy(f.taken_a, e.field13, 3);
  std::memcpy(f.taken_b, e.field9, 3);
  std::memcpy(f.taken_c, e.field17, 3);
  f.taken_d = static_cast<uint8_t>(e.field20);
  copy_padded(f.dsname, e.dsname, sizeof e.dsname);
  f.flag110 = f.flag115 = f.flag117 = 1;
  f.v1_401 = 3;
  f.v1_404 = f.v1_405 = 'A';
}

void transaction_definition(const char* group, const wbt::PctEntry& e, uint8_t* rec) {
  begin(rec, group, kTransaction, e.transaction, 4, "WBT Migration entry");
  TransactionRec& t = as<TransactionRec>(rec);
  std::memcpy(t.program, e.program, 8);
  t.exported = 1;
  t.default_keys[0] = 0x80;  // key 1, which every terminal has unless told otherwise
}

void queue_definition(const char* group, const wbt::DctEntry& e, uint8_t* rec) {
  begin(rec, group, kTdQueue, e.queue, 4, "WBT Migration entry");
  TdQueueRec& q = as<TdQueueRec>(rec);
  q.extrapartition = e.kind == 'E' ? 1 : 0;
  q.kind = q.extrapartition;  // an "E" queue installs as extrapartition
  // The entry holds its numbers low byte first and the record holds them high byte first, so the
  // bytes are swapped. 4660 (0x1234) arrives as 34 12 and is stored as 12 34.
  q.taken_b[0] = e.number6[1];
  q.taken_b[1] = e.number6[0];
  q.taken_a[0] = e.number10[1];
  q.taken_a[1] = e.number10[0];
  copy_padded(q.dsname, e.dsname, sizeof e.dsname);
  q.flag116 = 1;
}

// What differs between the three tables, so that export_table() can run one loop for all of them.
// The build function turns an entry from the reader module into a definition record.
struct TableSpec {
  const char* label;   // "FCT"
  const char* module;  // the reader
  size_t key_width;
  int open_failed, start_failed, first_read_failed, later_read_failed;  // severities
  void (*build)(const char* group, const uint8_t* entry, uint8_t* rec);
};

const TableSpec kFct{"FCT", "qrvpfcio", 8, 8, 8, 8, 8, [](const char* g, const uint8_t* e, uint8_t* r) {
  file_definition(g, *reinterpret_cast<const wbt::FctEntry*>(e), r);
}};
const TableSpec kPct{"PCT", "qrvppcio", 4, 8, 8, 8, 8, [](const char* g, const uint8_t* e, uint8_t* r) {
  transaction_definition(g, *reinterpret_cast<const wbt::PctEntry*>(e), r);
}};
// A failed first read of the destination table is a warning like a failed later one.
const TableSpec kDct{"DCT", "qrvpdcio", 4, 4, 8, 4, 4, [](const char* g, const uint8_t* e, uint8_t* r) {
  queue_definition(g, *reinterpret_cast<const wbt::DctEntry*>(e), r);
}};

// Shared by the calls to all three readers. QRVWBTC fills it before the first table is exported.
wbt::InterfaceBlock g_block;

// Drives one reader module through its protocol: OP opens, ST checks that there is something to
// read, RN fetches entries one by one and CL closes. Each entry is built into a record and stored
// before the next is read. Problems raise the severity and end this table, and the caller goes on
// with the next one.
void export_table(const TableSpec& t, const char* group) {
  const std::string label = t.label;
  say("Exporting WBT " + label + " records:");
  wbt::Request req;
  char key[8];
  // Must be the full kEntryMax whatever the table, since the reader blanks that many bytes before
  // it fills in an entry.
  uint8_t entry[wbt::kEntryMax];
  auto call = [&](const char* fn) {
    std::memcpy(req.function, fn, 2);
    // The reply is blanked before the call because two blanks mean success. A module that cannot
    // be called at all is given "OE", so it looks the same as a table that cannot be opened.
    std::memcpy(req.reply, "  ", 2);
    int32_t rc = 0;
    if (!call_by_name(t.module, &rc, &g_block, &req, key, entry).ok()) std::memcpy(req.reply, "OE", 2);
    return std::string(req.reply, 2);
  };
  // NF and EF both mean that there are no records, as opposed to a read error.
  auto none = [](const std::string& r) { return r == "NF" || r == "EF"; };
  if (call("OP") != "  ") {
    say("Error opening WBT " + label + " file.");
    raise(t.open_failed);
    // The module is unloaded on this path too. CL is not sent, as nothing was opened.
    loader().cancel(t.module);
    return;
  }
  std::memset(key, ' ', sizeof key);
  std::memset(entry, ' ', t.key_width);
  std::string r = call("ST");
  if (r != "  ") {
    say(none(r) ? "No WBT " + label + " records found." : "Error reading WBT " + label + " records.");
    // An empty table is a warning of 4 for all three tables. Just real read errors take the
    // severity from the table's TableSpec.
    raise(none(r) ? 4 : t.start_failed);
  } else if (r = call("RN"); r != "  ") {
    say(none(r) ? "No WBT " + label + " records found." : "Error reading WBT " + label + " records.");
    raise(none(r) ? 4 : t.first_read_failed);
  } else {
    uint8_t rec[kRdArea];
    // The RN in the condition above has already delivered the first entry, so the body builds and
    // stores before it reads again.
    do {
      t.build(group, entry, rec);
      store(rec);
    } while ((r = call("RN")) == "  ");
    // EF is the normal end and raises nothing. After a read error the records stored so far stay
    // where they are, and the rest of the table is not read.
    if (!none(r)) {
      say("Error reading WBT " + label + " records.");
      raise(t.later_read_failed);
    }
  }
  call("CL");
  loader().cancel(t.module);
}

void usage() {
  for (const char* line :
       {"WBT to PXL resource definition export facility help", "Usage: qrvwbtc [options]",
        "Where [options] are:", "    /F               export FCT records",
        "    /P               export PCT records", "    /D               export DCT records",
        "    /A               export FCT + PCT + DCT records",
        "    /O{filename}     name of export file", "    /G{output group} PXL group name",
        "    /EF              export to output file",
        "    /ED              export directly to PXL resource",
        "                     definition file",
        "    /EB              export to both output file and",
        "                     PXL resource definition file"})
    say(line);
}

}  // namespace

// Works in a fixed order: words, reader directories, installation setup, destinations, the group
// record, then the chosen tables. The result is the highest severity raised, except when the setup
// fails, whose own code is returned.
int32_t QRVWBTC(const tools::CommandParam& command) {
  skel::save_start_directory();
  bool all = false, fct = false, pct = false, dct = false, to_file = false, direct = false;
  char group[8];
  std::memcpy(group, "WBTGROUP", 8);
  std::string export_name = "WBTMIGR.EXP";

  for (const skel::Word& w : skel::split_words(tools::param_text(command))) {
    const std::string u = w.upper.substr(0, kWordMax);
    if (skel::whole_switch(w, "F")) fct = true;
    else if (skel::whole_switch(w, "P")) pct = true;
    else if (skel::whole_switch(w, "D")) dct = true;
    else if (skel::whole_switch(w, "A")) all = true;
    else if (skel::whole_switch(w, "H")) {
      usage();
      // Help ends the run before anything is opened. A wrong word in front of it still counts, so
      // "/x /h" returns 4.
      return g_severity;
    } else if (skel::whole_switch(w, "EF")) to_file = true;
    else if (skel::whole_switch(w, "ED")) direct = true;
    else if (skel::whole_switch(w, "EB")) to_file = direct = true;
    else if (u.size() >= 2 && (u[0] == '/' || u[0] == '-') && u[1] == 'O')
      export_name = w.typed.substr(2, kExportNameMax);
    else if (u.size() >= 2 && (u[0] == '/' || u[0] == '-') && u[1] == 'G') {
      // Taken from the upper-case word, blank-padded and cut to 8 characters: "/gmygroup" gives
      // MYGROUP and one blank.
      std::memset(group, ' ', 8);
      std::memcpy(group, u.data() + 2, std::min<size_t>(u.size() - 2, 8));
    } else {
      say("Command parameter error: " + w.typed.substr(0, kWordMax));
      // The wrong word is skipped and the run goes on with the others, but ends with at least 4.
      raise(4);
    }
  }

  std::string announce = "Exporting";
  if (all) {
    announce += " FCT  PCT  DCT";
  } else {
    if (fct) announce += " FCT";
    if (pct) announce += " PCT";
    if (dct) announce += " DCT";
  }
  say(announce + " resource definitions");
  say("");
  if (to_file) say("Export output file: " + export_name);
  if (direct) say("Direct to PXL resource definition file");

  // Each entry names a variable, as "$" and its name, and does not hold the directory itself; the
  // reader looks the value up. An entry stays blank when its variable is unset, empty or begins
  // with a blank, and the reader passes over it.
  for (size_t i = 0; i < wbt::kDirEntries; ++i) {
    char* d = g_block.directories[i];
    std::memset(d, ' ', wbt::kDirEntryWidth);
    const char* v = std::getenv(wbt::kDirVariables[i]);
    if (v != nullptr && v[0] != ' ' && v[0] != '\0') {
      d[0] = '$';
      std::memcpy(d + 1, wbt::kDirVariables[i], std::strlen(wbt::kDirVariables[i]));
    }
  }
  std::memset(g_block.blanks, ' ', sizeof g_block.blanks);

  if (int32_t s = skel::startup_setup(); s != 0) return s;
  {
    cfg::CfgRecord record;
    std::memset(&record, 0, sizeof record);
    cfg::put_text(record.region_name, 8, "");
    cfg::put_text(record.rdt_dir, 256, "");
    (void)skel::region_directory_setup(&record);
  }
  // Must come before the export file is opened, because a relative name is completed with the
  // current directory, which has to be the one the user started in.
  skel::restore_start_directory();

  // False comes back just when the user refuses to overwrite. The run then ends before the
  // definition file is opened, so nothing has been added there either.
  if (to_file && !g_export.open(export_name)) return g_severity;
  if (direct) {
    if (g_rd.call(kOpenUpdate) == kDone) {
      g_direct = true;
    } else {
      say("Error opening PXL resource definition file");
      // g_direct stays false, so store() skips the definition file while an export file, if asked
      // for, is still written.
      raise(4);
    }
  }

  say("Adding group:" + std::string(group, 8));
  uint8_t rec[kRdArea];
  // The group record goes out before the definitions that belong to it, even when no table was
  // chosen. With no destination active, store() writes nothing.
  begin(rec, group, kGroup, nullptr, 0, "WBT Migration Group");
  store(rec);

  if (fct || all) export_table(kFct, group);
  if (pct || all) export_table(kPct, group);
  if (dct || all) export_table(kDct, group);
  g_export.close();
  g_rd.finish();
  return g_severity;
}

int main(int argc, char** argv) {
  return skel::exit_code(QRVWBTC(tools::command_param(argc, argv, 254)));
}
