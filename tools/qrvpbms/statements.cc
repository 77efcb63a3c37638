// Statement processing: the mapset statement, its map statements and their field statements
// become records of the map table list, with the values derived from the operands (field
// length, the unnamed one-byte rule, comment levels and groups).
#include <cstring>

#include "tools/qrvpbms/import.h"

namespace qrv::bms_import {

namespace hd = bmslist::hdr;
namespace ms = bmslist::mapset;
namespace mp = bmslist::map;
namespace fd = bmslist::field;

namespace {

// Guards the level arithmetic and comparisons in process_field(): "07" passes, a blank pair fails.
// The text needs no terminator.
bool two_digits(const char* level) {
  return level[0] >= '0' && level[0] <= '9' && level[1] >= '0' && level[1] <= '9';
}

// The caller fills the record with blanks first; this then puts binary zeros over the map name,
// line and number. process_map() and process_field() replace the zeroed name and number later.
void common_header(uint8_t* r, uint8_t kind) {
  r[hd::kKind] = kind;
  std::memset(r + hd::kMap, 0, 7);
  std::memset(r + hd::kLine, 0, 4);
  r[hd::kFour] = '4';
  std::memset(r + hd::kMapNumber, 0, 4);
}

}  // namespace

Import::Import(std::function<void(const std::string&)> show)
    : show_(std::move(show)), st_(std::make_unique<Statement>()) {
  std::memset(line_, ' ', sizeof line_);
  Statement& s = *st_;
  std::memset(s.label, ' ', sizeof s.label);
  std::memset(s.macro, ' ', sizeof s.macro);
  std::memset(s.operands, ' ', sizeof s.operands);
  std::memset(&capture_, ' ', sizeof capture_);
  // "00" is neither "01" nor from "02" up, so a field with no captured level skips both level
  // branches in process_field().
  capture_.level[0] = capture_.level[1] = '0';
  std::memset(mapset_name_, ' ', sizeof mapset_name_);
  std::memset(map_name_, ' ', sizeof map_name_);
  std::memset(group_key_, 0, sizeof group_key_);
  std::memset(last_group_, ' ', sizeof last_group_);
  std::memset(decoded_, ' ', sizeof decoded_);

  // The default records.
  uint8_t* m = mapset_;
  std::memset(m, ' ', bmslist::kMapsetLength);
  common_header(m, bmslist::kKindMapset);
  m[ms::kModel] = '2';
  m[ms::kStorage] = 'N';
  std::memcpy(m + ms::kCtrl, "NNNNN", 5);
  std::memcpy(m + ms::kMapatts, "NNNNNNN", 7);
  std::memcpy(m + ms::kDsatts, "NNNNNNN", 7);
  m[ms::kColor] = '0';
  std::memset(m + ms::kPs, 0, 2);
  std::memcpy(m + ms::kValidn, "NNNNNNN", 7);
  // The literal is split because "\00" would be read as one octal escape; the sixth byte copied
  // would then be the terminator instead of the character '0'.
  std::memcpy(m + ms::kReserved1, "\0\0N\0\0" "0", 6);
  std::memset(m + ms::kReserved2, 0, 40);

  uint8_t* p = default_map_;
  std::memset(p, ' ', bmslist::kMapLength);
  common_header(p, bmslist::kKindMap);
  p[mp::kRows] = p[mp::kColumns] = 0;
  p[mp::kLineNumber] = p[mp::kColumnNumber] = 0;
  std::memcpy(p + mp::kCtrl, "NNNNN", 5);
  std::memcpy(p + mp::kMapatts, "NNNNNNN", 7);
  std::memcpy(p + mp::kDsatts, "NNNNNNN", 7);
  p[mp::kColor] = '0';
  std::memset(p + mp::kPs, 0, 2);
  std::memcpy(p + mp::kValidn, "NNNNNNN", 7);
  std::memcpy(p + mp::kReserved, "\0\0N\0\0" "0", 6);
  p[mp::kJustify] = 0;
  p[mp::kHeader] = p[mp::kTrailer] = 'N';

  uint8_t* f = default_field_;
  std::memset(f, ' ', bmslist::kFieldLength);
  common_header(f, bmslist::kKindField);
  f[fd::kLength] = f[fd::kPicinLength] = f[fd::kPicinData] = 0;
  f[fd::kPicoutLength] = f[fd::kPicoutData] = 0;
  f[fd::kLevel] = f[fd::kOccurs] = 0;
  f[fd::kProtection] = 'S';
  f[fd::kColor] = '0';
  std::memset(f + fd::kPs, 0, 2);
  std::memcpy(f + fd::kValidn, "NNNNNNN", 7);
  // Zeros rather than blanks keep a field without initial data out of the unnamed one-byte rule,
  // which looks for a blank first byte.
  std::memset(f + fd::kInitial, 0, fd::kInitialLength);
  std::memcpy(map_, default_map_, sizeof map_);
  std::memcpy(field_, default_field_, sizeof field_);
}

Import::~Import() {
  close_trail();
  free_list(head_);
}

// Statements before the mapset are skipped, and one mapset ends the run. The result is false when
// storage ran out; a source with no mapset returns true with an empty list, so callers test head()
// as well.
bool Import::run(LineSource& source) {
  source_ = &source;
  while (!eof_) {
    if (read_statement() && !eof_ && std::memcmp(st_->macro, "QRVMSD  ", 8) == 0) {
      process_mapset();
      break;
    }
  }
  source_ = nullptr;
  return !out_of_storage_;
}

// --- The list ---

bool Import::add_record(const uint8_t* record, uint32_t length) {
  // After one failed allocation the list takes no more records, so it stays a gapless beginning of
  // the mapset and the message is shown once.
  if (out_of_storage_) return false;
  auto* node = static_cast<MapNode*>(std::malloc(MapNode::kHeader + length));
  if (node == nullptr) {
    char text[64];
    std::snprintf(text, sizeof text, "Error allocating memory, rc=%010d", 8);
    show_(text);
    out_of_storage_ = true;
    return false;
  }
  node->next = nullptr;
  node->prev = last_;
  if (last_ == nullptr) head_ = node;
  else last_->next = node;
  last_ = node;
  node->length = length;
  std::memcpy(node->record(), record, length);
  if (record[hd::kKind] == bmslist::kKindMap) map_node_ = node;
  return true;
}

// From the current map's node on: the node whose first 19 record bytes equal `key`, or the
// last node when none does.
MapNode* Import::find_by_key(const uint8_t* key) {
  MapNode* n = map_node_;
  while (n != nullptr) {
    // On a miss the tail comes back, so the caller must compare the key again; null is left for
    // the case where no map has been added yet.
    if (std::memcmp(n->record(), key, hd::kKeyLength) == 0 || n->next == nullptr) return n;
    n = n->next;
  }
  return nullptr;
}

void free_list(MapNode* head) {
  while (head != nullptr) {
    MapNode* next = head->next;
    std::free(head);
    head = next;
  }
}

// --- Statements ---

// Operands 1, 2, ... until an entry with a blank keyword.
void Import::parse_operands(void (Import::*parse)(const Operand&)) {
  for (size_t k = 0; k < st_->operand_count; ++k) {
    const Operand& op = st_->operands[k];
    if (std::memcmp(op.keyword, "        ", 8) == 0) break;
    // report() takes the keyword and value for its text from current_op_. It is cleared after the
    // loop so that later checks, such as the one on lengths, do not name a stale operand.
    current_op_ = &op;
    (this->*parse)(op);
  }
  current_op_ = nullptr;
}

// The mapset record is added before the maps and a map before its fields, so the list runs mapset,
// map, fields, next map. Reading is one statement ahead: a loop that meets a macro it does not
// handle returns and leaves that statement to its caller.
void Import::process_mapset() {
  statement_kind_ = 1;
  report_overflow();
  std::memcpy(mapset_name_, st_->label, 7);
  std::memcpy(mapset_ + hd::kMapset, mapset_name_, 7);
  std::memcpy(mapset_ + hd::kMapsetAgain, mapset_name_, 7);
  parse_operands(&Import::parse_mapset_operand);
  if (!add_record(mapset_, bmslist::kMapsetLength)) return;
  if (settings.verbose) show_("Processing MAPSET  " + std::string(mapset_name_, 7));
  next_statement();
  while (!eof_ && !out_of_storage_ && std::memcmp(st_->macro, "QRVMDI  ", 8) == 0) process_map();
}

void Import::process_map() {
  statement_kind_ = 2;
  report_overflow();
  std::memcpy(map_, default_map_, bmslist::kMapLength);
  std::memcpy(map_name_, st_->label, 7);
  std::memcpy(map_ + hd::kMap, map_name_, 7);
  std::memcpy(map_ + hd::kMapset, mapset_name_, 7);
  std::memcpy(map_ + hd::kMapsetAgain, mapset_name_, 7);
  ++map_counter_;
  bmslist::put_be16(map_ + hd::kMapNumber, map_counter_);
  field_counter_ = 0;
  current_rows_ = 24;
  current_columns_ = screen_width_;
  parse_operands(&Import::parse_map_operand);
  if (!add_record(map_, bmslist::kMapLength)) return;
  if (settings.verbose) show_("Processing MAP     " + std::string(map_name_, 7));
  next_statement();
  while (!eof_ && !out_of_storage_ && std::memcmp(st_->macro, "QRVMDF  ", 8) == 0) process_field();
}

void Import::process_field() {
  statement_kind_ = 3;
  uint8_t* r = field_;
  std::memcpy(r, default_field_, bmslist::kFieldLength);
  std::memcpy(r + fd::kName, st_->label, 7);
  std::memcpy(r + hd::kMapset, mapset_name_, 7);
  std::memcpy(r + hd::kMapsetAgain, mapset_name_, 7);
  std::memcpy(r + hd::kMap, map_name_, 7);
  std::memcpy(r + hd::kMapNumber, map_ + hd::kMapNumber, 2);
  ++field_counter_;
  bmslist::put_be16(r + hd::kFieldNumber, field_counter_);
  report_overflow();
  parse_operands(&Import::parse_field_operand);

  // The length: the largest of LENGTH and the two picture data lengths.
  const bool named = std::memcmp(r + fd::kName, "       ", 7) != 0;
  // Zero counts as omitted. With LENGTH=5 and picture data lengths 7 and 0, effective becomes 7,
  // the 5 differs from it, the conflict is reported and the record still gets 7. With all three
  // zero, a named field is reported and an unnamed one is not.
  uint8_t length = r[fd::kLength], in = r[fd::kPicinData], out = r[fd::kPicoutData];
  uint8_t effective = length > in ? length : in;
  if (out > effective) effective = out;
  if (effective == 0) {
    if (named) report(kNoLength);
  } else if ((length != 0 && length != effective) || (in != 0 && in != effective) ||
             (out != 0 && out != effective)) {
    report(kConflictingLengths);
  }
  r[fd::kLength] = effective;

  // Unnamed one-byte rule.
  if (!named && r[fd::kInitial] == ' ' && r[fd::kPicinLength] == 0 && r[fd::kPicoutLength] == 0 &&
      r[fd::kLength] == 1 && pos_line_ == prev_line_ && pos_column_ == prev_column_) {
    // This depends on the effective length stored above: a nameless field of length 1 with a blank
    // first initial byte, no pictures and a position equal to prev_line_ and prev_column_ ends up
    // with length 0.
    r[fd::kLength] = 0;
  }

  std::memcpy(r + fd::kNameWord, capture_.name, 29);
  std::memcpy(r + fd::kComment, capture_.line, 69);

  // Comment levels and groups.
  const char* level = capture_.level;
  if (level[0] == '0' && level[1] == '1') {
    r[fd::kLevelFlag] = 'M';
    r[fd::kLevel] = 1;
    previous_level_[0] = '0';
    previous_level_[1] = '1';
    // Consecutive "01" fields of one group carry the group name once: for PERSON, PERSON the first
    // record stores the name and its key is kept, the second gets blanks.
    if (std::memcmp(capture_.group, "                              ", 30) == 0 ||
        std::memcmp(capture_.group, last_group_, 30) == 0) {
      std::memset(r + fd::kGroup, ' ', 29);
    } else {
      std::memcpy(group_key_, r, hd::kKeyLength);
      group_key_set_ = true;
      std::memcpy(r + fd::kGroup, capture_.group, 29);
      std::memcpy(last_group_, capture_.group, 30);
    }
  } else if (std::memcmp(level, "02", 2) >= 0) {
    r[fd::kLevelFlag] = 'Y';
    std::memset(r + fd::kGroup, ' ', 29);
    // Forgetting the group lets a later "01" field with the same group name open it again.
    std::memset(last_group_, ' ', 30);
    // "12" gives 1 * 10 + 2 = 12. When either byte is not a digit, the low four bits of the second
    // one are used, so "A5" gives 5.
    r[fd::kLevel] = two_digits(level) ? static_cast<uint8_t>((level[0] - '0') * 10 + level[1] - '0')
                                      : static_cast<uint8_t>(level[1] & 0x0F);
  }
  if (two_digits(level) && two_digits(previous_level_)) {
    // Going deeper, say from "01" to "05", changes the level of the record that opened the group
    // from 1 to 5. That record is already in the list as a copy, so it has to be rewritten there.
    if (std::memcmp(previous_level_, level, 2) < 0 && group_key_set_) {
      // Only a field node of this map is rewritten: a group opened in an earlier map, or no
      // group at all, has no node here to take the level.
      MapNode* start = find_by_key(group_key_);
      if (start != nullptr && start->length == bmslist::kFieldLength &&
          std::memcmp(start->record(), group_key_, hd::kKeyLength) == 0) {
        start->record()[fd::kLevel] = r[fd::kLevel];
      }
    }
    previous_level_[0] = level[0];
    previous_level_[1] = level[1];
  }

  // A failure is not tested here: it sets out_of_storage_, which ends the loops in process_map()
  // and process_mapset().
  add_record(r, bmslist::kFieldLength);
  next_statement();
}

}  // namespace qrv::bms_import
