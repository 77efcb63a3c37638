// Configuration files: "TAG = value" lines, "#" comments and blank lines. The reader checks
// every line against the tags the file may hold; the writer replaces whole files through a
// temporary file and a rename, so a reader never sees a half-written file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "outside/qrv0cfg/cfg_record.h"

namespace qrv::cfg {

enum class ValueKind {
  kPath,    // any text up to 256 characters; "\" becomes "/"
  kName8,   // up to 8 characters, no blank
  kNumber,  // decimal digits, 32-bit
  kFlag,    // decimal digits, 0 to 255
  kText,    // any text up to 256 characters, kept as it is
};

struct TagSpec {
  const char* tag;
  ValueKind kind;
};

struct CfgOutcome {
  uint16_t status = kCfgOk;
  uint16_t detail = 0;
  bool ok() const { return status == kCfgOk; }
};

struct CfgFile {
  std::vector<std::string> lines;           // the file's lines as read (without line ends)
  std::map<std::string, std::string> values;  // tag -> checked value
  std::map<std::string, size_t> line_of;    // tag -> index into lines
};

// The tags of the three files.
extern const std::vector<TagSpec> kGlobalTags;
extern const std::vector<TagSpec> kRegionTags;
extern const std::vector<TagSpec> kDevelTags;

// Parses `text` against `tags`. A line without "=", an empty, unknown or repeated tag, or a
// value of the wrong form gives kCfgBadLine with its 1-based line number.
CfgOutcome parse_config(const std::string& text, const std::vector<TagSpec>& tags, CfgFile* out);

// Reads and parses `path`: kCfgNotFound, kCfgOpening or kCfgReading with errno, or the
// parse outcome.
CfgOutcome read_config(const std::string& path, const std::vector<TagSpec>& tags, CfgFile* out);

// Writes `text` to `path` through "<path>.tmp.<pid>" and a rename. kCfgCreating (the
// temporary file cannot be made) or kCfgWriting with errno; nothing is left behind on failure.
CfgOutcome write_config_text(const std::string& path, const std::string& text);

// The file's text with the lines of `replace` set to their new values (appended at the end
// when the file had no such line); every other line is kept as it was.
std::string replaced_text(const CfgFile& file, const std::map<std::string, std::string>& replace);

// A file holding every tag of `tags` with the values of `defaults` (blank when not given).
std::string default_text(const std::vector<TagSpec>& tags,
                         const std::map<std::string, std::string>& defaults);

// ZJDIR up to its first blank ("\" as "/"), or "" when unset or blank.
std::string zjdir();

// The installation's configuration files.
std::string global_config_path(const std::string& zjdir);  // ZJDIR/files/sys/global.cfg
std::string devel_config_path(const std::string& zjdir);   // ZJDIR/files/sys/devel.cfg

// Blank-padded copy of `value` into a text field of `width` characters (cut at the width).
void put_text(char* field, size_t width, const std::string& value);
// A text field up to its first blank or NUL.
std::string get_text(const char* field, size_t width);

}  // namespace qrv::cfg
