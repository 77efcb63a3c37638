// The readers of the earlier product's tables: fct.txt, pct.txt and dct.txt, found in the
// first directory of the interface block's directory table that holds the file ("$VOSKCTL"
// is the value of VOSKCTL). One entry a line, fields separated by blanks, "#" starts a
// comment line:
//   fct.txt  name f9 f13 f17 f20 organisation dsname [base]
//   pct.txt  transaction program
//   dct.txt  queue kind n6 n10 dsname     (n6, n10 decimal 0 to 65535)
// Each field at most its entry width. Entries come in file order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/qrvwbtc/wbt_records.h"

namespace qrv::wbt {

enum class Table { kFct, kPct, kDct };

enum class LineOutcome {
  kEntry,  // `entry` holds the line's entry
  kSkip,   // a blank or comment line
  kBad,    // a wrong number of fields, a value too long or a number out of range
};

// Parses one line into `entry` (kEntryMax bytes, filled afresh).
LineOutcome parse_line(Table table, std::string_view line, uint8_t* entry);

// The file name of a table ("fct.txt").
const char* table_file(Table table);

// One reader's state between its calls, from "OP" to "CL".
class TableReader {
 public:
  explicit TableReader(Table table) : table_(table) {}

  // One call: the function in request->function, the reply in request->reply.
  void call(const InterfaceBlock* block, Request* request, uint8_t* entry);

  // The table's text, as "OP" reads it from its file.
  void load(std::string_view text);

 private:
  bool open(const InterfaceBlock* block);

  Table table_;
  bool open_ = false;
  std::vector<std::string> lines_;
  size_t next_ = 0;
};

}  // namespace qrv::wbt
