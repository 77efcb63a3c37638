// Test helpers for the BMS import: source lines in the macro columns, and an import of a
// source held in memory with its records, trail and console lines.
#pragma once

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "outside/regionbuild/test_support.h"
#include "tools/qrvpbms/import.h"

namespace qrv::bms_import::testing {

// One statement: label in column 1, macro name in column 10, operands from column 17. Text
// that does not fit column 71 goes on continuation lines (mark in column 72, text from 16).
inline std::string stmt(const std::string& label, const std::string& macro,
                        const std::string& operands) {
  std::string first = label;
  first.resize(9, ' ');
  first += macro;
  first.resize(16, ' ');
  std::string out;
  std::string line = first;
  size_t p = 0;
  while (true) {
    size_t room = 71 - line.size();
    line += operands.substr(p, room);
    p += room;
    if (p >= operands.size()) break;
    line.resize(71, ' ');
    out += line + "X\n";
    line = std::string(15, ' ');
  }
  return out + line + "\n";
}

// A table row's name as a test name: letters and digits, "_" for the rest.
inline std::string row_name(const char* name) {
  std::string n;
  for (const char* c = name; *c; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return n;
}

struct Imported {
  std::unique_ptr<Import> import;
  std::vector<std::string> records;  // the list, node by node
  std::vector<std::string> console;
  std::string trail;                 // "" when no trail was written
  MapNode* head() const { return import->head(); }
};

// Imports `source` as the macro file dir/NAME.bms (the trail goes beside it).
inline Imported import_text(const std::string& source, const std::string& dir,
                            Settings settings = Settings{}, const std::string& name = "MAPS") {
  Imported r;
  auto* console = &r.console;
  r.import = std::make_unique<Import>([console](const std::string& l) { console->push_back(l); });
  r.import->settings = settings;
  r.import->macro_name = dir + "/" + name + ".bms";
  MemorySource src(source);
  r.import->run(src);
  r.import->close_trail();
  for (MapNode* n = r.import->head(); n != nullptr; n = n->next) {
    r.records.emplace_back(reinterpret_cast<const char*>(n->record()), n->length);
  }
  if (r.import->trail_created()) r.trail = read_file(Import::trail_name(r.import->macro_name));
  std::remove(Import::trail_name(r.import->macro_name).c_str());
  return r;
}

}  // namespace qrv::bms_import::testing
