// The BMS macro import: one mapset of QRVMSD, QRVMDI and QRVMDF statements read from an
// 80-column source into the map table list, with every problem written to the error trail.
// All state of one run lives in an Import, so a process may run many imports.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/bmslist/map_list.h"

namespace qrv::bms_import {

using bmslist::MapNode;

// Limits of one statement (beyond one, a statement keeps what fits and the trail says so).
inline constexpr size_t kLineWidth = 80;
inline constexpr size_t kContinueColumn = 72;
inline constexpr size_t kOperandTextMax = 5000;
inline constexpr size_t kOperandsMax = 50;
inline constexpr size_t kValuesMax = 10;
inline constexpr size_t kValueWidth = 255;
inline constexpr size_t kKeywordWidth = 8;
inline constexpr size_t kSourceLinesMax = 40;

// Error kinds of the trail; 9 is a statement beyond a limit.
enum ErrorKind : int {
  kInvalidValue = 1,
  kUnsupportedValue = 2,
  kInvalidItem = 3,
  kInvalidKeyword = 4,
  kUnsupportedKeyword = 5,
  kInvalidPicture = 6,
  kNoLength = 7,
  kConflictingLengths = 8,
  kBeyondLimit = 9,
};

// Lines of the macro source: 0 a line, 10 the end, 30 a read error.
class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual int next(std::string* line) = 0;
};

// The macro file. open() gives "00", or "35" (missing), "37" (no permission, a directory),
// "30" (anything else).
class FileSource : public LineSource {
 public:
  ~FileSource() override { close(); }
  std::string open(const std::string& path);
  int next(std::string* line) override;
  void close();

 private:
  std::FILE* f_ = nullptr;
};

// A source held in memory (tests, the fuzz target); the bytes must outlive it.
class MemorySource : public LineSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  explicit MemorySource(const std::string& text)
      : MemorySource(reinterpret_cast<const uint8_t*>(text.data()), text.size()) {}
  int next(std::string* line) override;

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

struct Operand {
  char keyword[kKeywordWidth];
  char values[kValuesMax][kValueWidth];
};

// Which limits the statement being read went beyond.
struct Overflow {
  bool text = false, operands = false, items = false, value = false, lines = false;
  bool any() const { return text || operands || items || value || lines; }
};

struct Statement {
  char label[8];
  char macro[8];
  Operand operands[kOperandsMax];
  size_t operand_count = 0;
  std::string text;                          // operand text
  std::vector<std::string> source;           // the statement's lines, 80 characters each
  int32_t first_line = 0;
  bool new_statement = false;                // heading not yet written to the trail
  Overflow overflow;
};

struct CommentCapture {
  char group[30];
  char level[2];
  char name[30];
  char line[69];
};

struct Settings {
  bool copybook = false;
  bool load_module = false;
  bool verify = false;
  bool ebcdic = false;
  bool verbose = false;
  uint8_t align = 1;        // 0 once /AL is given
  char comment_mode = '2';  // "1" /SD, "2" /IG, "3" /S1, "4" /S2
};

class Import {
 public:
  // `show` receives each console line (without its line end).
  explicit Import(std::function<void(const std::string&)> show);
  ~Import();
  Import(const Import&) = delete;
  Import& operator=(const Import&) = delete;

  Settings settings;
  std::string macro_name;  // the macro file name as given; the trail is named after it

  // Reads statements from `source` up to the first QRVMSD and imports that mapset. False
  // when storage for a node was not obtained (the message is shown, the list is not usable).
  bool run(LineSource& source);

  MapNode* head() const { return head_; }
  bool trail_created() const { return trail_state_ == kTrailOpen; }
  bool trail_failed() const { return trail_state_ == kTrailFailed; }
  void close_trail();
  int32_t result() const { return result_; }  // code-set conversions' statuses

  // The trail's file name for a macro file name.
  static std::string trail_name(const std::string& macro);

  // --- Reader (pieces the tests reach) ---
  bool read_statement();  // false once the source is exhausted (macro name then blank)
  const Statement& statement() const { return *st_; }
  const CommentCapture& capture() const { return capture_; }
  bool at_end() const { return eof_; }
  void set_source(LineSource* source) { source_ = source; }

  // Screen width of the run (80, 132 after TERM=3270-5).
  int screen_width() const { return screen_width_; }

 private:
  // Reader
  bool read_line();
  void comment_line();
  void statement_head();
  void continuation();
  void split_operands();
  void add_source_line(const std::string& line);
  std::string macro() const { return std::string(st_->macro, 8); }
  bool next_statement();  // reads statements until one is found or the end

  // Trail
  enum TrailState { kTrailClosed, kTrailOpen, kTrailFailed };
  void report(int kind);
  void trail_line(const std::string& line);
  void report_overflow();

  // List
  bool add_record(const uint8_t* record, uint32_t length);
  MapNode* find_by_key(const uint8_t* key);

  // Operand parsers: each takes one operand entry of the current statement.
  struct SharedOffsets {
    size_t color, ctrl, data, extatt, hilight, obfmt, ps, tioapfx, validn;
    bool mapset;
  };
  bool parse_shared_operand(const Operand& op, uint8_t* r, const SharedOffsets& at);
  void parse_mapset_operand(const Operand& op);
  void parse_map_operand(const Operand& op);
  void parse_field_operand(const Operand& op);
  struct ListItem {
    const char* word;
    size_t at;
    char value;
  };
  void parse_list(const Operand& op, size_t max, const ListItem* items, size_t n, uint8_t* base);
  void parse_attribute_kinds(const Operand& op, uint8_t* flags);
  void parse_ctrl(const Operand& op, uint8_t* flags);
  void parse_validn(const Operand& op, uint8_t* flags);
  void parse_extatt(const Operand& op, uint8_t* rec, size_t extatt, bool mapset);
  bool parse_color(const Operand& op, uint8_t* digit);
  bool parse_hilight(const Operand& op, uint8_t* letter);
  bool parse_number(const Operand& op, size_t value, uint32_t max, uint32_t* out);
  void parse_picture(const Operand& op, size_t string_length);
  void parse_xinit(const Operand& op);
  char justify_code(const Operand& op, bool map);

  // Statements
  void parse_operands(void (Import::*parse)(const Operand&));
  void process_mapset();
  void process_map();
  void process_field();

  std::function<void(const std::string&)> show_;
  LineSource* source_ = nullptr;

  // Reader state
  char line_[kLineWidth];
  int32_t line_counter_ = 0;
  bool eof_ = false;
  bool previous_comment_ = false;
  std::unique_ptr<Statement> st_;
  CommentCapture capture_;
  char previous_level_[2] = {'0', '0'};

  // Trail state
  TrailState trail_state_ = kTrailClosed;
  std::FILE* trail_ = nullptr;
  int statement_kind_ = 0;          // 1 mapset, 2 map, 3 field
  const Operand* current_op_ = nullptr;
  std::string current_item_;
  std::string limit_text_;

  // List state
  MapNode* head_ = nullptr;
  MapNode* last_ = nullptr;
  MapNode* map_node_ = nullptr;
  bool out_of_storage_ = false;

  // Statement processing state
  uint8_t mapset_[bmslist::kMapsetLength];
  uint8_t map_[bmslist::kMapLength];
  uint8_t field_[bmslist::kFieldLength];
  uint8_t default_map_[bmslist::kMapLength];
  uint8_t default_field_[bmslist::kFieldLength];
  char mapset_name_[7];
  char map_name_[7];
  uint16_t map_counter_ = 0;
  uint16_t field_counter_ = 0;
  int current_rows_ = 24;
  int current_columns_ = 80;
  uint16_t pos_line_ = 0, pos_column_ = 0;
  uint16_t prev_line_ = 0, prev_column_ = 0;
  uint8_t group_key_[bmslist::hdr::kKeyLength];
  bool group_key_set_ = false;
  char last_group_[30];
  uint8_t decoded_[255];
  int screen_width_ = 80;
  char justify_ = ' ';  // the last JUSTIFY code of the run, a digit or blank
  int32_t result_ = 0;
};

// --- Command line and run of qrvpbms ---

// The 17 lines of the usage text.
const std::vector<std::string>& usage_lines();

enum class CommandOutcome { kRun, kNothingToDo, kUsage };

// Reads the command text (the program's words joined by blanks) into `import`'s settings and
// macro name, showing the refusals.
CommandOutcome read_command_line(const std::string& text, Import& import,
                                 const std::function<void(const std::string&)>& show);

// The whole program after the start-up set-up: returns the run result word.
int32_t run_program(const std::string& command_text,
                    const std::function<void(const std::string&)>& show);

// Frees a list the import built (the program itself leaves it to the end of the process).
void free_list(MapNode* head);

}  // namespace qrv::bms_import
