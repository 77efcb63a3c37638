// The region start parameters a system initialisation table (type-6 record) holds, with the
// default that a zero field stands for (FORMAT.md) already applied.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "global/calls/rd_records.h"

namespace qrv::rd {

// The initialisers are the defaults: for most fields sit_params writes over one only where the
// record gives a value, so a change here changes what a zero field means. The paging names differ:
// they are empty here, and sit_params turns an entry of zeros into seven blanks.
struct SitParams {
  std::vector<std::string> groups;     // in install order
  uint16_t task_processes = 2;
  bool printer = false;
  bool qkn_tcp = false, qkn_netbios = false, qkn_named_pipes = false, qkn_ipx = false;
  std::string sysid = "QRV1";          // 4 characters, blank padded
  uint16_t pages = 256;
  uint32_t base = 0x30000000;
  uint16_t trace_slots = 1807;
  std::array<uint8_t, kSitSwitches> switches{};  // region area +0x74 + i
  uint32_t getmain_limit = 0;          // 0: no limit below the area size
  uint16_t cwa_length = 0;
  uint8_t date_form = 2;               // 1 YYMMDD, 2 MMDDYY, 3 DDMMYY
  char date_separator = '/';
  char time_separator = ':';
  std::array<std::string, 4> paging;   // 7 characters each, blanks: none
  uint8_t shut_security_mode = 0;
  uint8_t shut_security_key = 0;
  std::array<std::string, 4> queue_files = {"ZJTSNR", "ZJTSRC", "ZJTDNR", "ZJTDRC"};
  std::string database;                // "": none
  uint8_t database_kind = 0;           // 4 to 8 with a database, else 0
};

inline SitParams sit_params(const SitRec& s) {
  SitParams p;
  size_t n = be16(s.group_count);
  // The stored count is capped at kSitMaxGroups. It counts places in the list, not names: a count
  // of 3 over G1, blank, G3 gives two groups.
  for (size_t i = 0; i < n && i < kSitMaxGroups; ++i) {
    std::string g = text_of(s.groups[i]);
    if (!g.empty()) p.groups.push_back(g);
  }
  if (uint16_t v = be16(s.task_processes)) p.task_processes = v;
  // Only the value 1 switches these on; a 2, for example, reads as off.
  p.printer = s.printer == 1;
  p.qkn_tcp = s.qkn_tcp == 1;
  p.qkn_netbios = s.qkn_netbios == 1;
  p.qkn_named_pipes = s.qkn_named_pipes == 1;
  p.qkn_ipx = s.qkn_ipx == 1;
  // Copied at its full four bytes without trimming, so trailing blanks stay part of the value.
  if (!is_blank_or_zero(s.sysid)) p.sysid = std::string(reinterpret_cast<const char*>(s.sysid), 4);
  else p.sysid = "QRV1";
  if (uint16_t v = be16(s.pages)) p.pages = v;
  if (uint32_t v = be32(s.base)) p.base = v;
  if (uint16_t v = be16(s.trace_slots)) p.trace_slots = v;
  // Reduced to 0 or 1, so that a reader of the parameters never meets another value.
  for (size_t i = 0; i < kSitSwitches; ++i) p.switches[i] = s.switches[i] == 1 ? 1 : 0;
  // Zero is a meaning of its own in this field, so it is taken over without a test.
  p.getmain_limit = be32(s.getmain_limit);
  p.cwa_length = be16(s.cwa_length);
  // A form outside 1 to 3 counts as not given and leaves 2 in place.
  if (s.date_form == 1 || s.date_form == 2 || s.date_form == 3) p.date_form = s.date_form;
  if (s.date_separator != 0) p.date_separator = static_cast<char>(s.date_separator);
  if (s.time_separator != 0) p.time_separator = static_cast<char>(s.time_separator);
  for (size_t i = 0; i < 4; ++i) {
    bool zero = true;
    // One nonzero byte is enough for the entry to be taken as it stands, all seven bytes of it.
    for (uint8_t b : s.paging[i]) zero = zero && b == 0;
    p.paging[i] = zero ? std::string(7, ' ') : std::string(reinterpret_cast<const char*>(s.paging[i]), 7);
  }
  p.shut_security_mode = s.shut_security_mode;
  p.shut_security_key = s.shut_security_key;
  for (size_t i = 0; i < 4; ++i) {
    // The defaults go by position: naming only the first file leaves the other three with their
    // own default names.
    std::string f = text_of(s.queue_files[i]);
    if (!f.empty()) p.queue_files[i] = f;
  }
  p.database = text_of(s.database);
  // A database stored with kind 0 gets kind 5. Without a database the stored kind is ignored and
  // stays 0.
  if (!p.database.empty()) p.database_kind = s.database_kind != 0 ? s.database_kind : 5;
  return p;
}

}  // namespace qrv::rd
