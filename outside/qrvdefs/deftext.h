// The definitions text of qrvdefs: one resource per block of "FIELD = value" lines under a
// "[TYPE name group]" heading, read into resource-definition records and written back from
// them in the same form.
//
//   # a comment
//   [GROUP G1]
//   DESC = first group
//   [TRANSACTION ABCD G1]
//   PROGRAM = PROG1
//   [SIT TEST]
//   GROUPS = G1,G2
//   [USER ALICE]
//   PASSWORD = secret
//
// GROUP and SIT take a name only (a SIT lives under 8 blank group bytes), USER takes the user
// id only (users live under 8 X'00' group bytes); every other type takes name and group.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "global/calls/rd_records.h"

namespace qrv::defs {

struct Definition {
  int line = 0;                       // line of its heading
  uint8_t area[rd::kRdArea] = {};     // the record, type-specific bytes at their positions
  std::string password;               // USER only: the password as given, empty when none
  bool has_password = false;
};

struct ParseError {
  int line = 0;
  std::string message;
};

// Reads a whole definitions text. On success returns true with every definition in text
// order; on the first bad line returns false with its number and a message, and `out` is
// left empty. Two definitions with the same key are refused.
bool parse_definitions(const std::string& text, std::vector<Definition>& out, ParseError& err);

// Writes one record in the text form (heading and non-default fields, in a fixed order).
// A user's password is never written: a stored one shows as "PASSWORD = (stored)".
// Returns false for a record type the text form does not have (13, 14, unknown); `text`
// then gets a comment line naming its key.
bool format_definition(const uint8_t* record, std::string& text);

// The text form's name of a record type ("TRANSACTION"), or "" when it has none.
const char* type_name(uint8_t type);

}  // namespace qrv::defs
