// What the region builder modules (qrvginit, qrvgini2, qrvgterm) share: the configuration
// calls, the system initialisation table the region starts with, and the area fields it
// sets. Each module links its own copy.
#pragma once

#include <cstdint>
#include <string>

#include "outside/qrv0cfg/cfg_record.h"
#include "outside/regionbuild/region_builder.h"
#include "region/skeleton/messages.h"
#include "resource/rdfile/sit_params.h"

namespace qrv::ginit {

// A configuration call by entry name on `block`; true when status and detail are both 0.
bool cfg_call(const char* entry, cfg::CfgBlock* block);

// The configuration record of this process's region (qrv0cfgp's), or null.
cfg::CfgRecord* region_record();

// The table name: the value of this process's "/O" word (upper-cased, up to 8 characters),
// else the record's SIT name; trailing blanks removed ("" for blank).
std::string sit_name(const cfg::CfgRecord* record);

// Reads the named table through QRVERDIO into *params (a blank name keeps the defaults).
// False with *error when the file cannot be read or the table is not defined.
bool read_sit(const std::string& name, rd::SitParams* params, std::string* error);

// The builder core's parameters from the table and the record.
RegionParameters region_parameters(const rd::SitParams& sit, const cfg::CfgRecord* record);

// Why the table's database cannot be attached (a bad name or kind), or "" (none, or good).
std::string database_refusal(const rd::SitParams& sit);

// A queue-file name of the table that stays inside the region files directory: not
// empty, no slash, backslash or "..".
bool safe_file_name(const std::string& name);

// The fields the builder core does not set: get-storage limit, date form and separators,
// region state 0, the database name and kind (+0x124, +0x12c) and the queue-file block with the paging commands and the queue-file
// specifications under `rfdir`. Caller holds the lock. False when storage is short.
bool set_area_fields(RegionArea* area, const rd::SitParams& sit, const std::string& rfdir);

// Shows SI1860 with the region name and `cause` (the whole cause on standard error too).
void report_failure(skel::Messages& m, const cfg::CfgRecord* record, const std::string& cause);

}  // namespace qrv::ginit
