// Test support: writes a resource-definition file from a small table of records, through
// QRVERDIO (create, 251, then one write, 40, per record), in the first directory of ZJRDTP.
// A record that asks for another version or level than the current one of its type is
// rewritten (41) with it after the file is reopened for update.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "global/calls/rd_records.h"

namespace qrv::install {

struct TableRecord {
  rd::RdKey key;
  std::function<void(uint8_t* record)> fill;  // sets the type-specific bytes (may be empty)
  std::optional<uint16_t> version;           // written instead of the current version
  std::optional<uint16_t> level;             // written instead of the current level
};

// Key helpers: a group's own record, a SIT, a user, any other record.
rd::RdKey group_key(const std::string& group);
rd::RdKey sit_key(const std::string& table);
rd::RdKey user_key(const std::string& user);
rd::RdKey record_key(const std::string& group, uint8_t type, const std::string& name);

// Creates the file and writes the records in table order. Returns "" or what failed.
std::string write_definition_file(const std::vector<TableRecord>& records);

}  // namespace qrv::install
