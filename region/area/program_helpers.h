// Small pieces the region utilities share: blank-trimmed fields, configuration calls judged
// by status and detail, and the "/r" switch with its default region.
#pragma once

#include <cstring>
#include <string>

#include "outside/qrv0cfg/cfg_record.h"
#include "platform/loader/loader.h"
#include "region/skeleton/command_line.h"

namespace qrv::area {

inline std::string trimmed(const char* field, size_t width) {
  std::string s(field, strnlen(field, width));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A configuration entry by name; true when it ran and status and detail are both 0.
inline bool cfg_ok(const char* entry, cfg::CfgBlock* block) {
  int32_t rc = -1;
  return call_by_name(entry, &rc, block).ok() && block->status == 0 && block->detail == 0;
}

// qrv0cfg with the block: the record's address, or null.
inline cfg::CfgRecord* load_configuration(cfg::CfgBlock* block) {
  int32_t rc = -1;
  (void)call_by_name(cfg::kQrv0Cfg, &rc, block);
  return block->record;
}

// "/r{name}": the region name, up to 8 characters as typed; empty gives "ZJVOSK".
inline bool region_switch(const skel::Word& w, cfg::CfgRecord* record) {
  if (!skel::value_switch(w, 'R', record->region_name, 8)) return false;
  if (trimmed(record->region_name, 8).empty()) std::memcpy(record->region_name, "ZJVOSK  ", 8);
  return true;
}

}  // namespace qrv::area
