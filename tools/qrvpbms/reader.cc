// The macro source reader: 80-column lines into statements (label, macro name, continuation
// lines, operand entries), with the comment capture of the comment modes.
#include <cerrno>
#include <cstring>

#include "tools/qrvpbms/import.h"

namespace qrv::bms_import {

namespace {

// One line of raw bytes as an 80-column line: a CR before the line end is dropped, a tab
// counts as one blank and what stands after column 80 is dropped.
void take_line(std::string* raw) {
  // The CR goes before the cut to 80 columns. Both sources deliver up to 81 characters, so the CR
  // after a full 80-column line is still seen here.
  if (!raw->empty() && raw->back() == '\r') raw->pop_back();
  for (char& c : *raw) {
    if (c == '\t') c = ' ';
  }
  if (raw->size() > kLineWidth) raw->resize(kLineWidth);
}

bool blank(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != ' ') return false;
  }
  return true;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

// Padded to eight characters, because read_statement compares the full width of the macro name.
const char* const kKnownMacros[] = {"QRVMSD  ", "QRVMDI  ", "QRVMDF  "};

}  // namespace

std::string FileSource::open(const std::string& path) {
  close();
  f_ = std::fopen(path.c_str(), "rb");
  // The result is a two-character status: "00" open, "35" not found, "37" no access or a
  // directory, "30" other errors.
  if (f_ == nullptr) return errno == ENOENT || errno == ENOTDIR ? "35" : errno == EACCES ? "37" : "30";
  // A directory opens on Linux; reading it fails.
  if (std::fgetc(f_) == EOF && std::ferror(f_)) {
    close();
    return errno == EISDIR ? "37" : "30";
  }
  // Puts the probed byte back. An empty file passes the probe and shows its end at the first
  // `next`.
  std::rewind(f_);
  return "00";
}

int FileSource::next(std::string* line) {
  line->clear();
  if (f_ == nullptr) return 10;
  int c = std::fgetc(f_);
  // The end counts only where a new line would start. A last line without a line end is still
  // delivered, and a final line end adds no empty line.
  if (c == EOF) return std::ferror(f_) ? 30 : 10;
  while (c != EOF && c != '\n') {
    if (line->size() <= kLineWidth) line->push_back(static_cast<char>(c));
    c = std::fgetc(f_);
  }
  // A line broken off by a read error is not delivered.
  if (c == EOF && std::ferror(f_)) return 30;
  take_line(line);
  return 0;
}

void FileSource::close() {
  if (f_ != nullptr) std::fclose(f_);
  f_ = nullptr;
}

int MemorySource::next(std::string* line) {
  line->clear();
  if (p_ >= end_) return 10;
  const auto* nl = static_cast<const uint8_t*>(std::memchr(p_, '\n', static_cast<size_t>(end_ - p_)));
  const uint8_t* stop = nl == nullptr ? end_ : nl;
  const size_t n = static_cast<size_t>(stop - p_);
  // Keeps one character more than a line holds, for the CR check in take_line.
  line->assign(reinterpret_cast<const char*>(p_), n <= kLineWidth ? n : kLineWidth + 1);
  p_ = nl == nullptr ? end_ : nl + 1;
  take_line(line);
  return 0;
}

bool Import::read_line() {
  // Blanks the buffer first, so a short line is padded to the full width.
  std::memset(line_, ' ', sizeof line_);
  std::string raw;
  int status = source_ == nullptr ? 10 : source_->next(&raw);
  if (status == 10) {
    eof_ = true;
    return false;
  }
  if (status != 0) {
    // A read error ends the file: reading again would only fail again.
    show_("Error reading macro file");
    show_("Status = 30");
    // eof_ ends the loops of the callers, which do not see the status itself.
    eof_ = true;
    return false;
  }
  ++line_counter_;
  std::memcpy(line_, raw.data(), raw.size());
  if (line_[0] == '*') {
    if (settings.comment_mode != '2') {
      // Only the first line of a comment block is searched for names. Each later line replaces
      // capture_.line, so the last one remains.
      if (previous_comment_) {
        std::memcpy(capture_.line, line_, sizeof capture_.line);
      } else {
        comment_line();
      }
    }
    previous_comment_ = true;
    // A comment line is handed on as a blank line with result true; the callers skip blank lines
    // and read on.
    std::memset(line_, ' ', sizeof line_);
  } else {
    previous_comment_ = false;
  }
  return true;
}

// The first comment line of a block: the name word, or in the level form "word (nn) name"
// the group word, the level and the name word.
void Import::comment_line() {
  // Columns count from 1 here; a column past the line reads as blank, so looking ahead needs no
  // check.
  auto at = [&](size_t column) { return column <= kLineWidth ? line_[column - 1] : ' '; };
  std::memset(capture_.name, ' ', sizeof capture_.name);
  size_t p = 2;
  while (p <= kLineWidth && at(p) == ' ') ++p;
  if (p <= kLineWidth && is_quote(at(p))) ++p;
  size_t n = 0;
  while (p <= kContinueColumn && n < 29 && !is_quote(at(p)) && at(p) != '(' && at(p) != ' ') {
    capture_.name[n++] = at(p++);
  }
  // Skips the rest of the text up to a parenthesis. `n` goes on counting, so the parenthesis must
  // come within 29 characters of the start of the word.
  while (p <= kContinueColumn && n < 29 && !is_quote(at(p)) && at(p) != '(') {
    ++p;
    ++n;
  }
  if (p > kContinueColumn || at(p) != '(') return;
  std::memcpy(capture_.group, capture_.name, sizeof capture_.group);
  capture_.level[0] = at(p + 1);
  capture_.level[1] = at(p + 2);
  std::memset(capture_.name, ' ', sizeof capture_.name);
  // Skips "(nn)" and one blank. In "* GRP (05) ITEM" the parenthesis is in column 7 and the name
  // starts in column 12; the group is GRP and the level 05.
  size_t q = p + 5;
  n = 0;
  while (q <= kContinueColumn && n < 29 && !is_quote(at(q)) && at(q) != ' ') {
    capture_.name[n++] = at(q++);
  }
}

void Import::add_source_line(const std::string& line) {
  if (st_->source.size() < kSourceLinesMax) {
    st_->source.push_back(line);
  } else {
    st_->overflow.lines = true;
  }
}

bool Import::read_statement() {
  Statement& s = *st_;
  std::memset(s.label, ' ', sizeof s.label);
  std::memset(s.macro, ' ', sizeof s.macro);
  // Blanks only the operands the last statement used, so it must run before operand_count is
  // reset.
  for (size_t i = 0; i < s.operand_count; ++i) std::memset(&s.operands[i], ' ', sizeof(Operand));
  s.operand_count = 0;
  s.text.clear();
  s.source.clear();
  s.overflow = Overflow{};
  std::memset(line_, ' ', sizeof line_);
  std::memset(capture_.group, ' ', sizeof capture_.group);
  std::memset(capture_.name, ' ', sizeof capture_.name);
  std::memset(capture_.line, ' ', sizeof capture_.line);
  capture_.level[0] = capture_.level[1] = '0';

  bool got = false;
  while (!eof_ && !got) got = read_line() && !blank(line_, kLineWidth);
  // The head always runs once on a non-blank line; a line without a macro name leaves the
  // name blank and the statement is ignored.
  if (got) statement_head();
  while (!eof_ && line_[kContinueColumn - 1] != ' ') continuation();
  // The continuation lines have been read by now, also for an unknown macro, so its operands are
  // not taken for a new statement.
  for (const char* known : kKnownMacros) {
    if (std::memcmp(s.macro, known, 8) == 0) {
      split_operands();
      return true;
    }
  }
  std::memset(s.macro, ' ', sizeof s.macro);
  return false;
}

void Import::statement_head() {
  Statement& s = *st_;
  s.new_statement = true;
  s.source.clear();
  s.source.emplace_back(line_, kLineWidth);
  s.first_line = line_counter_;
  // Column 72 holds the continuation mark and must not become part of a word or the operand text.
  const size_t last = kContinueColumn - 1;  // columns 1 to 71
  auto next_nonblank = [&](size_t p) {
    while (p <= last && line_[p - 1] == ' ') ++p;
    return p;
  };
  auto word = [&](size_t* p, char* out) {
    size_t n = 0;
    while (*p <= last && line_[*p - 1] != ' ') {
      // A longer word is cut to eight characters but skipped whole, so its tail is not read as the
      // next word.
      if (n < 8) out[n++] = line_[*p - 1];
      ++*p;
    }
  };
  size_t p = next_nonblank(1);
  // Only a word starting in column 1 is a label; an indented line begins with the macro name.
  if (p == 1) {
    word(&p, s.label);
    p = next_nonblank(p);
  }
  // A statement without a label takes over the previous level when that is numeric, replacing one
  // captured from a comment.
  if (blank(s.label, 8) && previous_level_[0] >= '0' && previous_level_[0] <= '9' &&
      previous_level_[1] >= '0' && previous_level_[1] <= '9') {
    capture_.level[0] = previous_level_[0];
    capture_.level[1] = previous_level_[1];
  }
  word(&p, s.macro);
  p = next_nonblank(p);
  if (p <= last) s.text.assign(line_ + p - 1, last - p + 1);
}

void Import::continuation() {
  std::memset(line_, ' ', sizeof line_);
  bool got = false;
  while (!eof_ && !got) got = read_line() && !blank(line_, kLineWidth);
  if (!got) {
    // At the end of the input this stops the loop in read_statement.
    line_[kContinueColumn - 1] = ' ';
    return;
  }
  add_source_line(std::string(line_, kLineWidth));
  if (settings.comment_mode == '3' || settings.comment_mode == '4') {
    for (size_t c = 16; c <= 71; ++c) {
      if (line_[c - 1] != ',') continue;
      if (c + 2 <= kLineWidth && line_[c] == ' ' && line_[c + 1] == ' ') {
        // Removes a remark after the comma, up to column 71. The mark in column 72 must stay,
        // since it decides whether another line follows.
        std::memset(line_ + c, ' ', 71 - c);
      }
      break;
    }
  }
  // Columns 16 to 71, 56 characters. Text beyond the limit is dropped and flagged.
  const size_t width = 71 - 16 + 1;
  size_t room = kOperandTextMax - st_->text.size();
  if (room < width) st_->overflow.text = true;
  st_->text.append(line_ + 15, room < width ? room : width);
}

void Import::split_operands() {
  Statement& s = *st_;
  const std::string& t = s.text;
  const size_t n = t.size();
  size_t p = 0;
  size_t k = 0;
  // Takes the operands beyond the limit: they are still parsed, to find where they end, but not
  // kept.
  Operand scratch;
  // The operand was blanked before, so a short value is blank-padded. Extra items and the rest of
  // a long value are dropped and flagged.
  auto store = [&](Operand* op, size_t index, const std::string& v) {
    if (index >= kValuesMax) {
      s.overflow.items = true;
      return;
    }
    if (v.size() > kValueWidth) s.overflow.value = true;
    std::memcpy(op->values[index], v.data(), v.size() < kValueWidth ? v.size() : kValueWidth);
  };
  while (p < n) {
    while (p < n && t[p] == ' ') ++p;
    if (p >= n) break;
    Operand* op = k < kOperandsMax ? &s.operands[k] : &scratch;
    if (k >= kOperandsMax) s.overflow.operands = true;
    std::memset(op, ' ', sizeof *op);
    // Without a '=' the whole remaining text is the keyword, and `p` ends up past the end, which
    // finishes the loop.
    size_t eq = t.find('=', p);
    size_t end = eq == std::string::npos ? n : eq;
    std::memcpy(op->keyword, t.data() + p, end - p < kKeywordWidth ? end - p : kKeywordWidth);
    p = end + 1;
    if (p < n) {
      char c = t[p];
      std::string v;
      if (c == '(') {
        ++p;
        size_t item = 0;
        while (p < n && t[p] != ')') {
          v.clear();
          while (p < n && t[p] != ',' && t[p] != ')') {
            // Blanks inside a list are dropped: "( 3, 10)" gives "3" and "10".
            if (t[p] != ' ') v += t[p];
            ++p;
          }
          store(op, item++, v);
          if (p < n && t[p] == ',') ++p;
        }
        // Steps over the closing parenthesis and the comma after it.
        p += 2;
      } else if (is_quote(c)) {
        ++p;
        while (p < n) {
          if (t[p] == c) {
            // A doubled quote stands for one quote character: 'IT''S' gives IT'S. The other kind
            // of quote needs no doubling.
            if (p + 1 < n && t[p + 1] == c) {
              v += c;
              p += 2;
              continue;
            }
            break;
          }
          v += t[p++];
        }
        store(op, 0, v);
        p += 2;
      } else {
        while (p < n && t[p] != ',' && t[p] != ' ') v += t[p++];
        store(op, 0, v);
        p += 1;
      }
    }
    ++k;
  }
  s.operand_count = k < kOperandsMax ? k : kOperandsMax;
}

bool Import::next_statement() {
  // Skips unknown macros. eof_ is set only by reading past the last line, so a complete statement
  // on that line is still returned and the next call gives false.
  while (!read_statement() && !eof_) {
  }
  return !eof_;
}

}  // namespace qrv::bms_import
