// The command line of rfhcreate.
#pragma once

#include <string>
#include <vector>

#include "platform/rfh/rfh.h"

namespace qrv::rfh {

struct CreateRequest {
  bool usage = false;       // "-H": show the usage text only
  std::string name;
  Attributes attributes;    // name pointers are set by the caller
  std::string bad_word;     // the word that is wrong, when parsing failed
  std::string why;          // a refusal that is not a bad word (more than 3 alternate keys)
};

inline constexpr const char* kCreateUsage =
    "usage: rfhcreate NAME -o<KEYED|ENTRY|RELATIVE|LINE|RECORD> -n<min> -x<max>\n"
    "                 -k<offset>,<length> [-a<offset>,<length>[,D]]... -r<Y|N>\n"
    "  Creates an empty record file; an existing file is never touched.\n"
    "  -o  organisation: KEYED indexed, ENTRY entry-sequenced (a 4-byte address prime key\n"
    "      at offset 0, lengths include it), RELATIVE, LINE line-sequential, RECORD\n"
    "      record-sequential\n"
    "  -n  minimum record length (default: the maximum); -x maximum record length (1-32767)\n"
    "  -k  prime key (KEYED): 0-based offset and length, inside the minimum length\n"
    "  -a  alternate key (KEYED, ENTRY), at most 3; D: duplicates allowed\n"
    "  -r  recoverable: Y (default) or N\n"
    "  Exit codes: 0 created, 8 parameter error, 12 not created.\n";

// Parses argv[1..]. False with bad_word or why set when the command line is wrong.
bool parse_create_args(const std::vector<std::string>& args, CreateRequest* out);

}  // namespace qrv::rfh
