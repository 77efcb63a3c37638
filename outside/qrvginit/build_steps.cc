/*
 * Gathers the settings for a region and puts them into its area. A table name from the command
 * line or the configuration record selects a system initialisation table, and its decoded values
 * feed the region parameters, the database check and the area's fields. The area must already
 * exist with working storage when its fields are set, since a block is taken from it. Failures
 * come back as false, null or a text; only the reporting step at the end shows them.
 */
#include "outside/qrvginit/build_steps.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "api/sqlapi.h"
#include "global/storage.h"
#include "outside/rdinstall/entry_images.h"
#include "platform/bytes/bytes.h"
#include "platform/loader/loader.h"
#include "platform/process/process.h"
#include "region/skeleton/messages.h"
#include "global/calls/rd_client.h"
#include "resource/queues/queue_files.h"
#include "resource/rdfile/rd_upgrade.h"

namespace qrv::ginit {
namespace {

// For fixed-width fields that may lack a terminator: stops at a NUL or at `width`, then drops
// trailing blanks.
std::string trimmed(const char* field, size_t width) {
  std::string s(field, strnlen(field, width));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}


using queues::kPagingOffset;
using queues::kQueueBlockLength;

}  // namespace

// The outcome is read from the block, not from rc: the call must get through and both status and
// detail must be 0.
bool cfg_call(const char* entry, cfg::CfgBlock* block) {
  int32_t rc = -1;
  if (!call_by_name(entry, &rc, block).ok()) return false;
  return block->status == 0 && block->detail == 0;
}

// Null when the entry cannot be bound; the functions below that take a record accept null.
cfg::CfgRecord* region_record() {
  void* address = nullptr;
  if (!loader().bind(cfg::kQrv0Cfgp, &address).ok()) return nullptr;
  return reinterpret_cast<cfg::CfgRecordFn>(address)();
}

// The last /O or -O word wins over earlier ones and over the record: "/Oprod1" gives "PROD1". A
// bare "/O" gives an empty name, which read_sit() answers with the defaults.
std::string sit_name(const cfg::CfgRecord* record) {
  std::string found;
  bool have = false;
  for (const std::string& word : split_arguments(own_command_words())) {
    if (word.size() >= 2 && (word[0] == '/' || word[0] == '-') && (word[1] == 'O' || word[1] == 'o')) {
      found = word.substr(2, 8);
      have = true;
    }
  }
  if (!have) return record != nullptr ? trimmed(record->sit_name, 8) : "";
  for (char& c : found) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (!found.empty() && found.back() == ' ') found.pop_back();
  return found;
}

// An empty name succeeds with default parameters. On false, `error` holds the cause and `params`
// the defaults, as they are reset first.
bool read_sit(const std::string& name, rd::SitParams* params, std::string* error) {
  *params = rd::SitParams{};
  if (name.empty()) return true;
  rd::RdClient rd;
  uint8_t r = rd.call(rd::kOpenRead);
  if (r == rd::kNoFile) {
    *error = "no resource-definition file qrvdrdat";
    return false;
  }
  if (r != rd::kDone) {
    *error = "qrvdrdat cannot be opened (status " + rd.status() + ")" +
             (rd.load_error().empty() ? "" : ": " + rd.load_error());
    return false;
  }
  r = rd.call(rd::kReadKey, rd::make_key("", rd::kSit, name));
  if (r == rd::kNotFound) {
    *error = "system initialisation table " + name + " not found";
    return false;
  }
  if (r != rd::kDone) {
    *error = "system initialisation table " + name + " cannot be read (status " + rd.status() + ")";
    return false;
  }
  rd::SitRec sit;
  // Works on a copy, so the upgrade defaults do not alter the client's record area. They must be
  // applied before sit_params() decodes the record.
  std::memcpy(&sit, rd.area(), sizeof sit);
  rd::apply_upgrade_defaults(reinterpret_cast<uint8_t*>(&sit));
  *params = rd::sit_params(sit);
  return true;
}

RegionParameters region_parameters(const rd::SitParams& sit, const cfg::CfgRecord* record) {
  RegionParameters p;
  p.key = 0;
  p.base = sit.base;
  p.pages = sit.pages;
  p.trace_slots = sit.trace_slots;
  // Index i stands for offset 0x74 + i, so s[6] is the skipped +0x7a and s[7] is +0x7b.
  const uint8_t* s = sit.switches.data();
  // One byte per switch from +0x74; +0x7a is not a switch.
  p.switches.storage = s[0];
  p.switches.request = s[1];
  p.switches.participant = s[2];
  p.switches.dump = s[3];
  p.switches.queue = s[4];
  p.switches.schedule = s[5];
  p.switches.table = s[7];
  p.switches.command = s[8];
  p.switches.terminal = s[9];
  p.switches.intercomm = s[10];
  p.switches.dump_on_wrap = s[11];
  p.switches.message = s[12];
  p.switches.qkn = s[13];
  p.cwa_length = sit.cwa_length;
  p.region_name = record != nullptr ? trimmed(record->region_name, 8) : "";
  p.system_id = sit.sysid.substr(0, 4);
  p.task_processes = sit.task_processes;
  p.printer = sit.printer;
  p.gateway_tcp = sit.qkn_tcp;
  p.gateway_netbios = sit.qkn_netbios;
  p.gateway_named_pipes = sit.qkn_named_pipes;
  p.gateway_ipx = sit.qkn_ipx;
  p.shutdown_security_mode = sit.shut_security_mode;
  p.shutdown_security_key = sit.shut_security_key;
  return p;
}

// An empty result means no objection, which includes a table that names no database. The kind is
// checked only when the name is valid.
std::string database_refusal(const rd::SitParams& sit) {
  if (sit.database.empty()) return "";
  if (!sqlapi_valid_name(sit.database.data(), sit.database.size())) {
    return "database name " + sit.database + " is not 1 to 32 letters, digits or _";
  }
  if (sit.database_kind < 4 || sit.database_kind > 8) {
    return "database kind " + std::to_string(sit.database_kind) + " is not 4 to 8";
  }
  return "";
}

// Accepts a single path component only. ".." is refused anywhere, so "a..b" fails too.
bool safe_file_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find("..") == std::string::npos;
}

// On false the fields set before the failing step keep their new values.
bool set_area_fields(RegionArea* area, const rd::SitParams& sit, const std::string& rfdir) {
  area->get_limit.set(sit.getmain_limit);
  area->date_form = sit.date_form;
  area->date_separator = static_cast<uint8_t>(sit.date_separator);
  area->time_separator = static_cast<uint8_t>(sit.time_separator);
  area->region_state = kStateNotStarted;
  if (!sit.database.empty() && !set_region_database(area, sit.database, sit.database_kind)) return false;
  auto* block = reinterpret_cast<uint8_t*>(region_get(area, kQueueBlockLength, kTypeRegionTable));
  if (block == nullptr) return false;
  std::memset(block + 8, 0, kQueueBlockLength - 8);
  for (size_t i = 0; i < 4; ++i) {
    std::string page = sit.paging[i];
    // Exactly 7 bytes without a terminator: "P1" gets five blanks, a longer name is cut.
    page.resize(7, ' ');
    std::memcpy(block + kPagingOffset[i], page.data(), 7);
  }
  if (!queues::set_queue_file_specs(area, block, rfdir, sit.queue_files)) return false;
  // Set last, so the area never points to a block that is only partly filled.
  area->queue_file_block.set(block);
  return true;
}

// stderr gets the whole cause, the message at most 93 characters of it: 70 characters become 31,
// 31 and 8. The size test in `part` matters because substr throws when it starts past the end.
void report_failure(skel::Messages& m, const cfg::CfgRecord* record, const std::string& cause) {
  const std::string region = record != nullptr ? trimmed(record->region_name, 8) : "";
  std::fprintf(stderr, "region %s not built: %s\n", region.c_str(), cause.c_str());
  m.set_letters("SI");
  // The cause spread over the three insert areas left.
  auto part = [&](size_t i) { return cause.size() > i * 31 ? cause.substr(i * 31, 31) : std::string(); };
  m.set(1860, {region, part(0), part(1), part(2)});
  m.show_and_log();
}

}  // namespace qrv::ginit
