// The error trail: a text file beside the macro file, created at the first error of a run,
// with a heading, the line number and the source lines of each statement in error and one
// line per error. In verbose mode every line is shown on the console as well.
#include <cstring>

#include "tools/qrvpbms/import.h"

namespace qrv::bms_import {

namespace {

constexpr size_t kTrailWidth = 80;

// A fixed-width piece up to its first blank.
std::string piece(const char* p, size_t width) {
  size_t n = 0;
  while (n < width && p[n] != ' ') ++n;
  return std::string(p, n);
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

std::string Import::trail_name(const std::string& macro) {
  std::string name = macro.substr(0, 255);
  size_t blank = name.find(' ');
  if (blank != std::string::npos) name.resize(blank);
  size_t slash = name.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > start) return name.substr(0, dot) + ".trl";
  return name + ".trl";
}

void Import::trail_line(const std::string& line) {
  std::string text = rtrim(line.substr(0, kTrailWidth));
  if (trail_ != nullptr) {
    std::fputs(text.c_str(), trail_);
    std::fputc('\n', trail_);
  }
  if (settings.verbose) show_(text);
}

void Import::report(int kind) {
  if (trail_state_ != kTrailOpen) {
    if (trail_state_ == kTrailFailed) {
      show_("Error writing to .trl file");
      return;
    }
    std::string name = trail_name(macro_name);
    trail_ = std::fopen(name.c_str(), "w");
    if (trail_ == nullptr) {
      show_("Error opening .trl file" + name);
      trail_state_ = kTrailFailed;
      return;
    }
    trail_state_ = kTrailOpen;
    const bool verbose = settings.verbose;
    settings.verbose = false;  // the title block is the file's own
    trail_line(std::string(57, '-'));
    trail_line("               PXL BMS import error file                 ");
    trail_line(std::string(57, '-'));
    settings.verbose = verbose;
  }
  Statement& s = *st_;
  if (s.new_statement) {
    if (settings.verbose) show_("");
    static const char* const kHeadings[] = {"*** Error in QRVMSD macro ***",
                                            "*** Error in QRVMDI macro ***",
                                            "*** Error in QRVMDF macro ***"};
    trail_line(kHeadings[statement_kind_ >= 1 && statement_kind_ <= 3 ? statement_kind_ - 1 : 0]);
    char number[32];
    std::snprintf(number, sizeof number, "Line = %6d", static_cast<int>(s.first_line));
    trail_line(number);
    for (const std::string& line : s.source) trail_line(line);
    s.new_statement = false;
  }
  Operand none;
  std::memset(&none, ' ', sizeof none);
  const Operand& op = current_op_ != nullptr ? *current_op_ : none;
  std::string value = current_item_.empty() ? piece(op.values[0], kValueWidth) : current_item_;
  std::string keyword = piece(op.keyword, kKeywordWidth);
  std::string name = piece(reinterpret_cast<const char*>(field_ + bmslist::field::kName), 7);
  std::string line;
  switch (kind) {
    case kInvalidValue:
    case kInvalidItem:
      line = "*** Invalid option " + value + " for " + keyword;
      break;
    case kUnsupportedValue:
      line = "*** Unsupported option " + value + " for " + keyword;
      break;
    case kInvalidKeyword:
      line = "*** Invalid operand " + std::string(op.keyword, kKeywordWidth);
      break;
    case kUnsupportedKeyword:
      line = "*** Unsupported operand " + std::string(op.keyword, kKeywordWidth);
      break;
    case kInvalidPicture:
      line = "*** Invalid PIC string " + value + " for " + keyword;
      break;
    case kNoLength:
      line = "*** LENGTH=, PICIN=, PICOUT= all omitted for QRVMDF named " + name;
      break;
    case kConflictingLengths:
      line = "*** LENGTH=, PICIN=, PICOUT= have conflicting values for QRVMDF named " + name;
      break;
    default:
      line = "*** Statement exceeds a limit: " + limit_text_;
      break;
  }
  trail_line(line);
  if (settings.verbose) show_("");
}

// The limits a statement went beyond, one trail line each.
void Import::report_overflow() {
  const Overflow& o = st_->overflow;
  const Operand* op = current_op_;
  current_op_ = nullptr;
  auto one = [&](bool hit, const char* text) {
    if (!hit) return;
    limit_text_ = text;
    report(kBeyondLimit);
  };
  one(o.text, "operand text over 5000 characters");
  one(o.operands, "more than 50 operands");
  one(o.items, "more than 10 list items");
  one(o.value, "a value over 255 characters");
  one(o.lines, "more than 40 source lines");
  current_op_ = op;
}

void Import::close_trail() {
  // The state stays open: a run writes one trail.
  if (trail_ != nullptr) std::fclose(trail_);
  trail_ = nullptr;
}

}  // namespace qrv::bms_import
